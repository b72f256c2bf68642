'use strict';

const crypto = require('node:crypto');
const { newSecret, hashSecret } = require('./secrets');

const TOKEN_TTL_MS = 30 * 24 * 60 * 60 * 1000;
const NAME_LIMIT = 120;
const EMAIL_LIMIT = 254;

// Trimmed display name of 1 to 120 characters without control characters, or null.
function cleanName(value) {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  if (trimmed.length === 0 || [...trimmed].length > NAME_LIMIT) return null;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(trimmed)) return null;
  return trimmed;
}

// Lower-cased address of a plain local@domain form, or null.
function cleanEmail(value) {
  if (typeof value !== 'string') return null;
  const email = value.trim().toLowerCase();
  if (email.length === 0 || email.length > EMAIL_LIMIT) return null;
  if (!/^[^\s@<>()[\]\\,;:"]+@[a-z0-9-]+(\.[a-z0-9-]+)*$/.test(email)) return null;
  return email;
}

function publicUser(user) {
  return { id: user.id, email: user.email, name: user.name };
}

function publicWorkspace(workspace, userId) {
  return {
    id: workspace.id,
    name: workspace.name,
    role: workspace.ownerId === userId ? 'owner' : 'member',
    createdAt: workspace.createdAt,
  };
}

function publicChannel(channel) {
  return { id: channel.id, workspaceId: channel.workspaceId, name: channel.name, createdAt: channel.createdAt };
}

// Users, their bearer tokens (kept as hashes only), workspaces and channels.
class Accounts {
  constructor(store, clock) {
    this.store = store;
    this.clock = clock;
  }

  get data() {
    return this.store.data;
  }

  findUserByEmail(email) {
    return Object.values(this.data.users).find((user) => user.email === email) || null;
  }

  findUser(userId) {
    return Object.prototype.hasOwnProperty.call(this.data.users, userId) ? this.data.users[userId] : null;
  }

  // Signing in with a new address creates the account with a "Personal" workspace.
  ensureUser(email, name) {
    const existing = this.findUserByEmail(email);
    if (existing) return { user: existing, created: false };
    const now = this.clock.now();
    const user = {
      id: crypto.randomUUID(),
      email,
      name: cleanName(name) || email.split('@')[0],
      createdAt: now,
    };
    this.data.users[user.id] = user;
    this.addWorkspace(user.id, 'Personal', now);
    this.store.save();
    return { user, created: true };
  }

  issueToken(userId, ttlMs = TOKEN_TTL_MS) {
    const now = this.clock.now();
    const accessToken = newSecret();
    const expiresAt = now + ttlMs;
    this.data.tokens[hashSecret(accessToken)] = { userId, createdAt: now, expiresAt, revokedAt: null };
    this.store.save();
    return { accessToken, expiresAt };
  }

  // One of: {state:'valid', user, token}, {state:'expired'}, {state:'revoked'}, {state:'unknown'}.
  resolveToken(accessToken) {
    if (typeof accessToken !== 'string' || accessToken.length === 0) return { state: 'unknown' };
    const key = hashSecret(accessToken);
    if (!Object.prototype.hasOwnProperty.call(this.data.tokens, key)) return { state: 'unknown' };
    const token = this.data.tokens[key];
    if (token.revokedAt !== null && token.revokedAt !== undefined) return { state: 'revoked' };
    const user = this.findUser(token.userId);
    if (!user) return { state: 'revoked' };
    if (this.clock.now() >= token.expiresAt) return { state: 'expired' };
    return { state: 'valid', user, token };
  }

  // Returns false when the token was never issued.
  revokeToken(accessToken) {
    const token = this.data.tokens[hashSecret(accessToken)];
    if (!token) return false;
    if (!token.revokedAt) token.revokedAt = this.clock.now();
    this.store.save();
    return true;
  }

  expireToken(accessToken) {
    const token = this.data.tokens[hashSecret(accessToken)];
    if (!token) return false;
    token.expiresAt = Math.min(token.expiresAt, this.clock.now());
    this.store.save();
    return true;
  }

  addWorkspace(userId, name, now) {
    const workspace = { id: crypto.randomUUID(), name, ownerId: userId, memberIds: [userId], createdAt: now };
    this.data.workspaces[workspace.id] = workspace;
    this.addChannel(workspace.id, 'general', now);
    return workspace;
  }

  addChannel(workspaceId, name, now) {
    const channel = { id: crypto.randomUUID(), workspaceId, name, createdAt: now };
    this.data.channels[channel.id] = channel;
    return channel;
  }

  listWorkspaces(userId) {
    return Object.values(this.data.workspaces)
      .filter((workspace) => workspace.memberIds.includes(userId))
      .sort((a, b) => a.createdAt - b.createdAt || a.name.localeCompare(b.name));
  }

  // Null unless the workspace exists and the user is a member, so IDs of other
  // accounts' workspaces read as not found.
  findWorkspace(userId, workspaceId) {
    if (!Object.prototype.hasOwnProperty.call(this.data.workspaces, workspaceId)) return null;
    const workspace = this.data.workspaces[workspaceId];
    return workspace.memberIds.includes(userId) ? workspace : null;
  }

  createWorkspace(userId, name) {
    const workspace = this.addWorkspace(userId, name, this.clock.now());
    this.store.save();
    return workspace;
  }

  listChannels(workspaceId) {
    return Object.values(this.data.channels)
      .filter((channel) => channel.workspaceId === workspaceId)
      .sort((a, b) => a.createdAt - b.createdAt || a.name.localeCompare(b.name));
  }

  createChannel(workspaceId, name) {
    const channel = this.addChannel(workspaceId, name, this.clock.now());
    this.store.save();
    return channel;
  }
}

module.exports = {
  Accounts, cleanEmail, cleanName, publicUser, publicWorkspace, publicChannel, TOKEN_TTL_MS,
};
