'use strict';

const { cleanName, publicWorkspace, publicChannel } = require('../accounts');
const { sendJson, sendError } = require('../http_io');
const { requireUser } = require('./auth_api');

// Release channels that the release-channel lookup knows.
const RELEASE_CHANNELS = ['stable', 'beta'];

function nameFrom(body) {
  return cleanName(body && typeof body === 'object' ? body.name : undefined);
}

function registerWorkspacesApi(router, ctx) {
  const withWorkspace = (req, res, params) => {
    const user = requireUser(ctx, req, res);
    if (!user) return null;
    const workspace = ctx.accounts.findWorkspace(user.id, params.workspaceId);
    if (!workspace) {
      sendError(res, 404, 'not_found', 'workspace not found');
      return null;
    }
    return { user, workspace };
  };

  router.add('GET', '/api/workspaces', (req, res) => {
    const user = requireUser(ctx, req, res);
    if (!user) return;
    sendJson(res, 200, { workspaces: ctx.accounts.listWorkspaces(user.id).map((w) => publicWorkspace(w, user.id)) });
  });

  router.add('POST', '/api/workspaces', (req, res, { body }) => {
    const user = requireUser(ctx, req, res);
    if (!user) return;
    const name = nameFrom(body);
    if (name === null) {
      sendError(res, 400, 'invalid_name', 'workspace name must be 1 to 120 characters');
      return;
    }
    sendJson(res, 201, { workspace: publicWorkspace(ctx.accounts.createWorkspace(user.id, name), user.id) });
  });

  router.add('GET', '/api/workspaces/:workspaceId', (req, res, { params }) => {
    const found = withWorkspace(req, res, params);
    if (found) sendJson(res, 200, { workspace: publicWorkspace(found.workspace, found.user.id) });
  });

  router.add('GET', '/api/workspaces/:workspaceId/channels', (req, res, { params }) => {
    const found = withWorkspace(req, res, params);
    if (found) sendJson(res, 200, { channels: ctx.accounts.listChannels(found.workspace.id).map(publicChannel) });
  });

  router.add('POST', '/api/workspaces/:workspaceId/channels', (req, res, { params, body }) => {
    const found = withWorkspace(req, res, params);
    if (!found) return;
    const name = nameFrom(body);
    if (name === null) {
      sendError(res, 400, 'invalid_name', 'channel name must be 1 to 120 characters');
      return;
    }
    sendJson(res, 201, { channel: publicChannel(ctx.accounts.createChannel(found.workspace.id, name)) });
  });

  // Release-channel lookup: a channel that is no longer published answers 404.
  router.add('GET', '/api/channels/:channel', (req, res, { params }) => {
    if (!RELEASE_CHANNELS.includes(params.channel)) {
      sendError(res, 404, 'not_found', `${params.channel} is not published`);
      return;
    }
    sendJson(res, 200, { channel: { name: params.channel } });
  });
}

module.exports = { registerWorkspacesApi, RELEASE_CHANNELS };
