'use strict';

const fs = require('node:fs');
const path = require('node:path');

const STATE_VERSION = 1;

function emptyState() {
  return {
    version: STATE_VERSION,
    users: {},
    tokens: {},
    workspaces: {},
    channels: {},
    devices: {},
  };
}

// Staged next to the target so the rename stays on one file system; for "state.json" the
// staging file is "state.tmp.json", which the repository's ignore rule also covers.
function stagingPathFor(target) {
  const dir = path.dirname(target);
  const base = path.basename(target);
  const staged = base.endsWith('.json') ? `${base.slice(0, -5)}.tmp.json` : `${base}.tmp`;
  return path.join(dir, staged);
}

function writeFileAtomically(target, text) {
  const dir = path.dirname(target);
  fs.mkdirSync(dir, { recursive: true });
  const staged = stagingPathFor(target);
  fs.rmSync(staged, { force: true });
  const fd = fs.openSync(staged, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(staged, target);
  let dirFd;
  try {
    dirFd = fs.openSync(dir, 'r');
    fs.fsyncSync(dirFd);
  } catch {
    // Some file systems refuse fsync on a directory; the rename itself is still atomic.
  } finally {
    if (dirFd !== undefined) fs.closeSync(dirFd);
  }
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The whole backend state: accounts, token hashes, workspaces, channels, devices.
// Loaded once; every change is written back in full before its reply goes out.
class StateStore {
  constructor(filePath) {
    this.filePath = filePath;
    this.data = emptyState();
  }

  // A missing file is a fresh start; an unreadable one stops the server rather than
  // overwriting accounts that someone may still want.
  load() {
    let text;
    try {
      text = fs.readFileSync(this.filePath, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') {
        this.data = emptyState();
        return;
      }
      throw new Error(`could not read state file ${this.filePath}: ${err.message}`);
    }
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch (err) {
      throw new Error(`state file ${this.filePath} is not valid JSON (${err.message}); move it away to start fresh`);
    }
    if (!isPlainObject(parsed) || parsed.version !== STATE_VERSION) {
      throw new Error(`state file ${this.filePath} has an unknown layout; move it away to start fresh`);
    }
    const data = emptyState();
    for (const key of Object.keys(data)) {
      if (key === 'version') continue;
      if (parsed[key] === undefined) continue;
      if (!isPlainObject(parsed[key])) {
        throw new Error(`state file ${this.filePath}: "${key}" must be an object`);
      }
      data[key] = parsed[key];
    }
    this.data = data;
  }

  save() {
    writeFileAtomically(this.filePath, `${JSON.stringify(this.data, null, 2)}\n`);
  }

  reset() {
    this.data = emptyState();
    this.save();
  }
}

module.exports = { StateStore, writeFileAtomically, stagingPathFor, emptyState };
