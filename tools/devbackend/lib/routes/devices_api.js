'use strict';

const { readRegistration, publicDevice, cleanDeviceName } = require('../devices');
const { sendJson, sendError } = require('../http_io');
const { requireUser } = require('./auth_api');

function withOnline(ctx, device) {
  return { ...publicDevice(device), online: ctx.link.isOnline(device.id) };
}

function registerDevicesApi(router, ctx) {
  // Registration is repeatable: the same installation of the same account keeps its ID.
  router.add('POST', '/api/devices', (req, res, { body }) => {
    const user = requireUser(ctx, req, res);
    if (!user) return;
    const parsed = readRegistration(body);
    if (parsed.error) {
      sendError(res, 400, 'invalid_device', parsed.error);
      return;
    }
    const { device, created } = ctx.devices.register(user.id, parsed.descriptor);
    sendJson(res, created ? 201 : 200, { deviceId: device.id });
  });

  router.add('PATCH', '/api/devices/:deviceId', (req, res, { params, body }) => {
    const user = requireUser(ctx, req, res);
    if (!user) return;
    const device = ctx.devices.find(user.id, params.deviceId);
    if (!device) {
      sendError(res, 404, 'not_found', 'device not found');
      return;
    }
    const name = cleanDeviceName(body && typeof body === 'object' ? body.name : undefined);
    if (name === null) {
      sendError(res, 400, 'invalid_name', 'device name must be 1 to 120 characters');
      return;
    }
    ctx.devices.rename(device, name);
    sendJson(res, 200, { device: withOnline(ctx, device) });
  });

  router.add('GET', '/api/devices', (req, res) => {
    const user = requireUser(ctx, req, res);
    if (!user) return;
    sendJson(res, 200, { devices: ctx.devices.listFor(user.id).map((d) => withOnline(ctx, d)) });
  });

  // Signing a device out of remote control from the web.
  router.add('DELETE', '/api/devices/:deviceId', (req, res, { params }) => {
    const user = requireUser(ctx, req, res);
    if (!user) return;
    const device = ctx.devices.find(user.id, params.deviceId);
    if (!device) {
      sendError(res, 404, 'not_found', 'device not found');
      return;
    }
    ctx.link.revoke(device);
    sendJson(res, 200, { device: withOnline(ctx, device) });
  });
}

module.exports = { registerDevicesApi };
