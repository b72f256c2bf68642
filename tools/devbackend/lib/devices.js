'use strict';

const crypto = require('node:crypto');
const { cleanName } = require('./accounts');

const PLATFORMS = new Set(['windows', 'macos', 'linux']);
const APP_LINES = new Set(['beta', 'stable']);

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

function text(value, limit) {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed.length > 0 && trimmed.length <= limit && !CONTROL.test(trimmed) ? trimmed : null;
}

function optionalText(value, limit) {
  return value === null ? { ok: true, value: null } : { ok: text(value, limit) !== null, value: text(value, limit) };
}

// Checks a registration body; {descriptor} or {error}.
function readRegistration(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return { error: 'expected a JSON object' };
  const installationId = text(body.installationId, 200);
  if (installationId === null) return { error: 'installationId is required' };
  if (body.kind !== 'desktop') return { error: 'kind must be "desktop"' };
  const name = text(body.name, 300);
  if (name === null) return { error: 'name is required' };
  if (!PLATFORMS.has(body.platform)) return { error: 'platform must be windows, macos or linux' };
  const arch = optionalText(body.arch, 64);
  if (!arch.ok) return { error: 'arch must be a string or null' };
  if (!APP_LINES.has(body.appLine)) return { error: 'appLine must be beta or stable' };
  const appVersion = text(body.appVersion, 64);
  if (appVersion === null) return { error: 'appVersion is required' };
  const channel = optionalText(body.channel, 200);
  if (!channel.ok) return { error: 'channel must be a string or null' };
  return {
    descriptor: {
      installationId, name, platform: body.platform, arch: arch.value, appLine: body.appLine, appVersion, channel: channel.value,
    },
  };
}

function publicDevice(device) {
  return {
    id: device.id,
    installationId: device.installationId,
    name: device.name,
    platform: device.platform,
    arch: device.arch,
    appLine: device.appLine,
    appVersion: device.appVersion,
    channel: device.channel,
    createdAt: device.createdAt,
    updatedAt: device.updatedAt,
    revokedAt: device.revokedAt,
  };
}

// Device records, one per account and installation.
class Devices {
  constructor(store, clock) {
    this.store = store;
    this.clock = clock;
  }

  get all() {
    return this.store.data.devices;
  }

  // Registering again returns the same device and, since the user asked for it from the
  // machine itself, lifts an earlier revocation.
  register(userId, descriptor) {
    const now = this.clock.now();
    let device = Object.values(this.all).find((d) => d.userId === userId && d.installationId === descriptor.installationId);
    const created = !device;
    if (created) {
      device = { id: crypto.randomUUID(), userId, createdAt: now };
      this.all[device.id] = device;
    }
    Object.assign(device, descriptor, { updatedAt: now, revokedAt: null });
    this.store.save();
    return { device, created };
  }

  find(userId, deviceId) {
    if (!Object.prototype.hasOwnProperty.call(this.all, deviceId)) return null;
    const device = this.all[deviceId];
    return device.userId === userId ? device : null;
  }

  findById(deviceId) {
    return Object.prototype.hasOwnProperty.call(this.all, deviceId) ? this.all[deviceId] : null;
  }

  listFor(userId) {
    return Object.values(this.all).filter((d) => d.userId === userId).sort((a, b) => a.createdAt - b.createdAt);
  }

  rename(device, name) {
    device.name = name;
    device.updatedAt = this.clock.now();
    this.store.save();
  }

  revoke(device) {
    if (!device.revokedAt) device.revokedAt = this.clock.now();
    device.updatedAt = this.clock.now();
    this.store.save();
  }
}

module.exports = { Devices, readRegistration, publicDevice, cleanDeviceName: cleanName };
