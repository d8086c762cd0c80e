// Stand-in interface: reveals the window once rendered and shows the answer
// of one command through the bridge.
const host = window.__LUMIDRA__;
const status = document.getElementById("status");
async function boot() {
  if (!host) {
    status.textContent = "bridge missing";
    return;
  }
  requestAnimationFrame(() => requestAnimationFrame(() => host.window.show().catch(() => {})));
  try {
    const config = await host.invoke("get_app_config", {});
    status.textContent = "本地工作区已就绪：" + (config && config.outputDir ? config.outputDir : "");
  } catch (message) {
    status.textContent = String(message);
  }
  document.body.dataset.ready = "1";
}
boot();
