// window.__LUMIDRA__: the page's one door to the host (the GTK window or the
// test host). The host prepends `const __LUMIDRA_CONFIG__ = {...};`.
(function (config) {
  "use strict";
  if (window.__LUMIDRA__) return;

  const MEDIA = /\.(mp4|m4v|mov|webm|mkv|mp3|m4a|wav|ogg|oga|flac)$/i;

  // --- channels: messages reach their callback once each, in order -------
  let nextChannel = 1;
  const channels = new Map();  // id -> state

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.id, { channel: this, delivered: 0, held: new Map(), waiters: [] });
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
    toString() { return "__CHANNEL__:" + this.id; }
  }

  function deliverChannel(id, index, message) {
    const st = channels.get(id);
    if (!st || index < st.delivered) return;
    st.held.set(index, message);
    while (st.held.has(st.delivered)) {
      const m = st.held.get(st.delivered);
      st.held.delete(st.delivered);
      st.delivered++;
      try { st.channel.onmessage(m); } catch (e) { console.error(e); }
    }
    st.waiters = st.waiters.filter((w) => (st.delivered >= w.count ? (w.resolve(), false) : true));
  }

  function channelDrained(id, count) {
    const st = channels.get(id);
    if (!st || st.delivered >= count) return Promise.resolve();
    return new Promise((resolve) => st.waiters.push({ count, resolve }));
  }

  // --- named events --------------------------------------------------------
  const listeners = new Map();  // event -> Set(handler)
  let nextListener = 1;

  function deliverEvent(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try { h.fn({ event, id: h.id, payload }); } catch (e) { console.error(e); }
    }
  }

  // --- transports ------------------------------------------------------------
  let send;
  if (config.transport === "webkit") {
    send = async (name, argsText) => {
      const text = await window.webkit.messageHandlers.lumidra.postMessage(
        JSON.stringify({ key: config.key, cmd: name, args: argsText }));
      return JSON.parse(text);
    };
  } else {
    const params = new URLSearchParams(location.search);
    if (params.get("key")) sessionStorage.setItem("lumidra.testKey", params.get("key"));
    const key = sessionStorage.getItem("lumidra.testKey") || "";
    send = async (name, argsText) => {
      const r = await fetch("/invoke/" + encodeURIComponent(name), {
        method: "POST", headers: { "X-Lumidra-Key": key, "Content-Type": "application/json" }, body: argsText });
      if (r.status !== 200) return { ok: false, error: "HTTP " + r.status };
      return r.json();
    };
    const es = new EventSource("/events?key=" + encodeURIComponent(key));
    es.addEventListener("channel", (e) => {
      const d = JSON.parse(e.data);
      deliverChannel(d.id, d.index, d.message);
    });
    es.addEventListener("event", (e) => {
      const d = JSON.parse(e.data);
      deliverEvent(d.event, d.payload);
    });
  }

  async function invoke(cmd, args) {
    const used = [];
    const argsText = JSON.stringify(args === undefined || args === null ? {} : args, function (k, v) {
      if (this[k] instanceof Channel) used.push(this[k]);
      return v;
    });
    const answer = await send(String(cmd), argsText);
    if (Array.isArray(answer.events) && used.length === 1) {
      answer.events.forEach((m, i) => deliverChannel(used[0].id, i, m));
    }
    if (answer.channels) {
      await Promise.all(Object.entries(answer.channels).map(([id, n]) => channelDrained(Number(id), n)));
    }
    if (answer.ok) return answer.value;
    throw typeof answer.error === "string" ? answer.error : String(answer.error);
  }

  const plugin = (name, args) => invoke("plugin:" + name, args || {});

  async function listen(event, fn) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Set());
    const h = { id, fn };
    listeners.get(event).add(h);
    await plugin("event|listen", { event }).catch(() => {});
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(h);
      if (set && set.size === 0) plugin("event|unlisten", { event }).catch(() => {});
    };
  }

  function assetSrc(path) {
    return config.transport === "webkit"
      ? "asset://localhost/" + encodeURIComponent(path)
      : "/__asset__/" + encodeURIComponent(path);
  }
  function mediaSrc(path) {
    return config.mediaBase ? config.mediaBase + encodeURIComponent(path) : assetSrc(path);
  }

  const host = Object.freeze({
    os: "linux",
    invoke,
    Channel,
    listen,
    convertFileSrc: (path) => (MEDIA.test(String(path)) ? mediaSrc(path) : assetSrc(path)),
    assetSrc,
    mediaSrc,
    window: Object.freeze({
      minimize: () => plugin("window|minimize"),
      toggleMaximize: () => plugin("window|toggle_maximize"),
      isMaximized: () => plugin("window|is_maximized"),
      close: () => plugin("window|close"),
      destroy: () => plugin("window|destroy"),
      show: () => plugin("window|show"),
      startDragging: () => plugin("window|start_dragging"),
    }),
    dialog: Object.freeze({
      message: (message, options) => plugin("dialog|message", Object.assign({}, options || {}, { message: String(message) })),
      open: (options) => plugin("dialog|open", options || {}),
      save: (options) => plugin("dialog|save", options || {}),
    }),
  });
  Object.defineProperty(window, "__LUMIDRA__", { value: host, enumerable: false, configurable: false, writable: false });
  // The host's way in: channel messages and named events.
  Object.defineProperty(window, "__LUMIDRA_HOST__", {
    value: Object.freeze({ channel: deliverChannel, event: deliverEvent }),
    enumerable: false, configurable: false, writable: false });

  window.alert = (message) => { plugin("dialog|message", { message: String(message) }).catch(() => {}); };
  window.confirm = (message) => plugin("dialog|confirm", { message: String(message) });
})(__LUMIDRA_CONFIG__);
