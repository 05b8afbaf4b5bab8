// The parts of the page that are not lists: the notice line, the update
// banner, the paste bar, files dropped on the window, and the welcome,
// confirmation and quit dialogs. Fixed elements of the document that this
// module shows, hides and fills.

import * as view from './view.js';

const $ = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);

const NO_UPLOAD_WAITING = 'To upload, open an upload link from your server first, then drop files here.';

let page = null;
// The action of the confirmation dialog while it is shown; each showing acts once.
let confirming = null;

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function showNotice(text) {
  $('notice-text').textContent = text;
  $('notice').hidden = false;
}

/** Which dialog covers the page: "confirm", "welcome", "quit" or null. */
export function dialogShown() {
  for (const id of ['confirm', 'welcome', 'quit']) if (!$(id).hidden) return id;
  return null;
}

/** The lines that follow every snapshot: notice, update banner and welcome. */
export function renderLines(snap) {
  if (snap.notice) showNotice(snap.notice);
  $('update-text').textContent = snap.update || '';
  $('update').hidden = !snap.update;
  // Shown at every redraw until the core says it was answered, whatever
  // else the snapshot lists.
  const welcome = snap.settings?.welcomed === false;
  if (welcome && $('welcome').hidden) {
    $('welcome').hidden = false;
    $('welcome-ok').focus();
  } else if (!welcome) {
    $('welcome').hidden = true;
  }
}

/**
 * Asks before an action. Options: yes (the confirm button's text) and skip
 * (offer "Don't ask again", which turns the removal question off).
 */
export function showConfirm(title, text, onYes, { yes = 'Remove', skip = true } = {}) {
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = yes;
  $('confirm-skip').checked = false;
  $('confirm-skip-line').hidden = !skip;
  confirming = { onYes, skip, from: document.activeElement };
  $('confirm').hidden = false;
  $('confirm-yes').focus();
}

function closeConfirm(confirmed) {
  const shown = confirming;
  confirming = null;
  $('confirm').hidden = true;
  if (!shown) return;
  if (confirmed) {
    if (shown.skip && $('confirm-skip').checked) page.setAsksBeforeRemoving(false);
    shown.onYes();
  } else if (page.settingsShown()) {
    // The transfer list is not on screen: back to what asked.
    if (shown.from?.isConnected) shown.from.focus();
  } else {
    page.focusCursor();
  }
}

export function showQuit(count) {
  const n = typeof count === 'number' ? count : 1;
  $('quit-title').textContent = n === 1 ? 'A transfer is running' : 'Transfers are running';
  $('quit-text').textContent = n === 1
    ? 'One transfer is still running or waiting its turn. If you quit, it pauses and you can continue it later with a new link.'
    : `${n} transfers are still running or waiting their turn. If you quit, they pause and you can continue them later with new links.`;
  if ($('quit').hidden) {
    $('quit').hidden = false;
    // The choice that changes nothing.
    $('quit-stay').focus();
  }
}

async function openPasted(event) {
  event.preventDefault();
  const input = $('paste');
  const text = input.value.trim();
  if (!text) return;
  try {
    await page.call('open_link', { text });
    input.value = '';
    $('notice').hidden = true;
  } catch (e) {
    showNotice(errorText(e));
  }
}

/** Files dragged over the window go to the newest folder upload waiting. */
function onDrag(event) {
  const type = event?.type;
  const target = view.dropTarget(list(page.snap?.offers));
  const shown = Boolean(target) && (type === 'enter' || type === 'over');
  if (shown) {
    $('drop-dest').textContent = target.receive
      ? `Sending to ${view.sendTo(target.receive, target.ticket?.host)}`
      : view.destination(target.ticket);
  }
  $('drop-overlay').hidden = !shown;
  document.body.classList.toggle('dragging', shown);
  if (type !== 'drop') return;
  const paths = list(event.paths);
  if (paths.length === 0) return;
  if (!target) showNotice(NO_UPLOAD_WAITING);
  else page.act('add_items', { offer: target.id, paths });
}

export function wireDialogs(p, bridge) {
  page = p;
  $('notice-close').addEventListener('click', () => {
    $('notice').hidden = true;
    page.act('dismiss_notice');
  });
  $('update-open').addEventListener('click', () => page.act('open_download'));
  $('update-close').addEventListener('click', () => {
    $('update').hidden = true;
    page.act('dismiss_update');
  });
  $('paste-form').addEventListener('submit', openPasted);
  $('welcome-ok').addEventListener('click', () => page.act('welcomed'));
  $('confirm-yes').addEventListener('click', () => closeConfirm(true));
  $('confirm-no').addEventListener('click', () => closeConfirm(false));
  $('quit-stay').addEventListener('click', () => { $('quit').hidden = true; });
  $('quit-go').addEventListener('click', () => page.act('quit'));
  if (typeof bridge?.onDrop === 'function') bridge.onDrop(onDrag);
}
