'use strict';

// Method + path-template routing ("/api/workspaces/:workspaceId/channels").
class Router {
  constructor() {
    this.routes = [];
  }

  add(method, template, handler) {
    const names = [];
    const source = template.split('/').map((part) => {
      if (part.startsWith(':')) {
        names.push(part.slice(1));
        return '([^/]+)';
      }
      return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    }).join('/');
    this.routes.push({ method, regex: new RegExp(`^${source}$`), names, handler });
  }

  // {handler, params} for a match; {allowed: [...methods]} when only the method differs; null otherwise.
  match(method, pathname) {
    const allowed = [];
    for (const route of this.routes) {
      const found = route.regex.exec(pathname);
      if (!found) continue;
      if (route.method !== method) {
        allowed.push(route.method);
        continue;
      }
      const params = {};
      let malformed = false;
      route.names.forEach((name, i) => {
        try {
          params[name] = decodeURIComponent(found[i + 1]);
        } catch {
          malformed = true;
        }
      });
      if (malformed) continue;
      return { handler: route.handler, params };
    }
    return allowed.length > 0 ? { allowed } : null;
  }
}

module.exports = { Router };
