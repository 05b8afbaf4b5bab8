// Records what the bridge delivers so the window tests can read it back.
import { moduleText } from './more.js';

window.moduleLoaded = moduleText;
window.received = [];
window.ready = (async () => {
  await window.vantoro.listen('state', (v) => window.received.push(['state', v]));
  await window.vantoro.listen('confirm-quit', (v) => window.received.push(['confirm-quit', v]));
  window.vantoro.onDrop((e) => window.received.push(['drop', e]));
  await window.vantoro.listen('note', (v) => { document.getElementById('out').textContent = v; });
  return true;
})();
