// Measurements taken inside the page, the same way in the app and in the bare
// baseline: both render with xterm.js's DOM renderer, which updates its rows
// in an animation frame. A change seen in the rows is painted at the end of
// that frame; a message posted from there is handled once it is painted.
(() => {
  const afterPaint = (callback) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => callback();
    channel.port2.postMessage(0);
  };
  const rowTexts = (rows) =>
    Array.from(rows.children, (row) => row.textContent.replace(/[\s\u00a0]+$/, ""));

  // Calls `check(rows)` after every change of the rows of the terminal under
  // `selector` until it returns true; resolves with the time it was painted.
  function watchRows(selector, check, timeout, now) {
    return new Promise((resolve, reject) => {
      const rows = document.querySelector(`${selector} .xterm-rows`);
      if (!rows) return reject(new Error(`no terminal rows under ${selector}`));
      let timer;
      const observer = new MutationObserver(() => {
        if (!check(rows)) return;
        observer.disconnect();
        clearTimeout(timer);
        afterPaint(() => resolve(now()));
      });
      observer.observe(rows, { childList: true, subtree: true, characterData: true });
      timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error(`timed out; last rows: ${rowTexts(rows).filter(Boolean).slice(-3).join(" | ")}`));
      }, timeout);
    });
  }

  // Where a keystroke's time goes: the first message sent on a WebSocket
  // after the key, and the last received before the echo showed (the echo;
  // the app answers the write first).
  let keyDownAt = null;
  let sentAt = null;
  let lastReceivedAt = null;
  let receivedAt = null;
  window.addEventListener("keydown", () => {
    if (keyDownAt === null) keyDownAt = performance.now();
  }, true);
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (keyDownAt !== null && sentAt === null) sentAt = performance.now();
    return send.call(this, data);
  };
  window.WebSocket = class extends WebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (message) => {
        lastReceivedAt = performance.now();
        const data = message.data;
        arrivals?.push([Date.now(), typeof data === "string" ? data.length : data.byteLength]);
      });
    }
  };

  let echo = null;
  let flood = null;
  // During a flood: when each WebSocket message arrived and its size.
  let arrivals = null;

  window.uiBench = {
    /** Arms one keystroke probe: the cursor's line is to read `expected`. */
    armEcho(selector, expected) {
      keyDownAt = sentAt = receivedAt = null;
      echo = watchRows(
        selector,
        (rows) => {
          const texts = rowTexts(rows).filter(Boolean);
          if (texts[texts.length - 1] !== expected) return false;
          receivedAt = lastReceivedAt;
          return true;
        },
        10_000,
        () => performance.now(),
      );
      echo.catch(() => {});
    },
    /**
     * Milliseconds from the key's keydown until its echo was painted, and
     * the parts: until the page sent it, until the echo came back, and from
     * there until painted.
     */
    async echoResult() {
      const paintedAt = await echo;
      if (keyDownAt === null) throw new Error("the key never reached the page");
      const parts = sentAt !== null && receivedAt !== null && receivedAt >= sentAt;
      return {
        total: paintedAt - keyDownAt,
        toSend: parts ? sentAt - keyDownAt : null,
        roundTrip: parts ? receivedAt - sentAt : null,
        toPaint: parts ? paintedAt - receivedAt : null,
      };
    },

    /**
     * Arms a flood: records every frame until the line `marker` shows and
     * the long tasks meanwhile.
     */
    armFlood(selector, marker, timeout) {
      const frames = [];
      const longTasks = [];
      arrivals = [];
      let last = null;
      let running = true;
      const tick = (time) => {
        if (last !== null) frames.push({ at: time, ms: time - last });
        last = time;
        if (running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      const observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longTasks.push(entry.duration);
      });
      try {
        observer.observe({ type: "longtask" });
      } catch {
        // no long-task timing in this browser; frames still count
      }
      const shown = watchRows(
        selector,
        (rows) => rowTexts(rows).some((text) => text.includes(marker)),
        timeout,
        () => Date.now(),
      );
      flood = shown.then(
        (shownAt) => ({ shownAt, frames, longTasks }),
        (error) => ({ error: error.message, frames, longTasks }),
      ).finally(() => {
        running = false;
        observer.disconnect();
      });
    },
    /**
     * The flood's frames, long tasks, the messages that arrived meanwhile
     * and the wall-clock time the marker showed.
     */
    async floodResult() {
      const result = await flood;
      const received = arrivals;
      arrivals = null;
      return {
        ...result,
        arrivals: received,
        longestFrame: Math.max(0, ...result.frames.map((f) => f.ms)),
        framesOver100: result.frames.filter((f) => f.ms > 100).length,
        frameCount: result.frames.length,
        longestTask: Math.max(0, ...result.longTasks),
        frames: undefined,
      };
    },

    firstPaint() {
      const entries = performance.getEntriesByType("paint");
      const at = (name) => entries.find((e) => e.name === name)?.startTime ?? null;
      return { firstPaint: at("first-paint"), firstContentfulPaint: at("first-contentful-paint") };
    },
  };
})();
