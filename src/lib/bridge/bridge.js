// Injected into every page of the window before its scripts run. It gives the
// interface `window.__lumidraBridge.invoke(command, args)`, which resolves with
// the reply's value or rejects with the message text, and `invokeJson(command,
// text)`, the same with the arguments already written as JSON text (a page that
// has the text saves writing it again); the key stays in this closure.
// `mediaBase` is the loopback media endpoint's address (its token included),
// to which the interface appends a percent-encoded file path. The shell
// answers channel messages and events through `window.__lumidraHost`
// (channel, channelEnd, event), which the page defines.
(function (config) {
  "use strict";
  if (window.__lumidraBridge) return;
  const handler = window.webkit.messageHandlers.lumidra;

  function post(cmd, args) {
    return send(cmd, JSON.stringify(args === undefined || args === null ? {} : args));
  }

  function send(cmd, text) {
    return handler.postMessage({ key: config.key, cmd: String(cmd), args: String(text) }).then((reply) => {
      // WebKit resolves with undefined when a reply is dropped unanswered
      // (the window going away); callers still get a message, never a SyntaxError.
      let answer = null;
      try {
        answer = typeof reply === 'string' ? JSON.parse(reply) : null;
      } catch (e) {
        answer = null;
      }
      if (!answer || typeof answer !== 'object') throw 'command ' + String(cmd) + ' got no reply';
      if (answer.ok) return answer.value;
      throw String(answer.error);
    });
  }

  Object.defineProperty(window, "__lumidraBridge", {
    value: Object.freeze({ invoke: post, invokeJson: send, mediaBase: String(config.mediaBase || "") }),
    enumerable: false, configurable: false, writable: false,
  });

  // The title bar marks its drag region with data-drag-region="true": a press
  // there moves the window, a double click toggles maximise; controls inside
  // the region (data-drag-region="false", buttons, inputs) keep their clicks.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-drag-region]");
    if (!region || region.getAttribute("data-drag-region") !== "true") return;
    if (e.target.closest("button, a, input, select, textarea, [role=button], [contenteditable=true]")) return;
    if (e.detail === 2) {
      post("plugin:window|internal_toggle_maximize").catch(() => {});
    } else if (e.detail === 1) {
      post("plugin:window|start_dragging").catch(() => {});
    }
  }, true);

  // alert opens the native message box and returns at once; confirm asks a
  // request the window does not permit, so its promise is rejected.
  window.alert = (message) => { post("plugin:dialog|message", { message: String(message), buttons: "Ok" }).catch(() => {}); };
  window.confirm = (message) => post("plugin:dialog|confirm", { message: String(message) });
})(__LUMIDRA_CONFIG__);
