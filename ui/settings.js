// The settings view: every setting of the core as a control, one command per
// change, drawn again from each snapshot; the speed-limit editor, the trusted
// certificates, the release line and the version lines; moving between the
// transfers, the settings and the servers pane.

import { el, btn } from './dom.js';
import { limitParts, limitFromParts } from './format.js';
import { errorText } from './dialogs.js';
import { buildServers, renderServers, closeServerForm, setSwitch } from './servers.js';
import * as view from './view.js';

const $ = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);

const IF_EXISTS = [
  ['ask', 'Ask me', "Shows both files' size and date. Nothing is read, so you choose at once, and the other files carry on while you do."],
  ['compare', 'Check whether it is the same file', 'Skips an identical file when the server already has its checksum or allows Vantoro to create one. If the server cannot compare, Vantoro asks whether to keep or replace the file. Creating checksums reads both files and can take minutes for a large file; other files continue meanwhile.'],
  ['replace', 'Replace it', 'Starts at once and writes over the file there.'],
];
const START_MODES = [
  ['queue', 'Queue it', 'Runs as many transfers at once as you choose below. The rest start by themselves, in the order you added them. Start now on any of them starts it at once.'],
  ['now', 'Start it at once', 'Every transfer starts straight away and they share the connection.'],
];
const PARALLEL = [1, 2, 3, 4, 6, 8].map((n) => [n, String(n)]);
const TRANSPORTS = [['auto', 'Automatic'], ['udp', 'Vantoro UDP'], ['tcp', 'Vantoro TCP'], ['https', 'HTTPS']];
const NOTHING_ADDED = 'That certificate is already trusted, or no file was chosen.';

const dateFmt = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });

let page = null;
let settingsPane = 'home';
let updateUrl = null;
let releaseChecks = 0;
let trustedDrawn = null;
let laneRuleDrawn = null;
// The speed-limit editor.
let savedMbps = 0;
let limitDirty = false;
let limitTouched = false;
let pendingMbps = null;
let limitUnit = 'mbit';

const settings = () => page.snap?.settings ?? {};
const startMode = (s) => s.startMode || 'queue';
const chooseLanes = (lanes) => page.act('set_lanes', { lanes });
export const settingsShown = () => !$('settings').hidden;

// ---- building blocks ----

const group = (title, ...cards) => el('section', { class: 'group' }, el('h2', { class: 'group-title', text: title }), cards);
const card = (...children) => el('div', { class: 'card' }, children);
const hint = (text, more = {}) => el('p', { class: 'hint', text, ...more });

function switchLine(id, labelId, label, onClick) {
  return el('div', { class: 'switch-line' },
    el('span', { id: labelId, class: 'label', text: label }),
    el('button', { id, type: 'button', class: 'switch', role: 'switch', 'aria-checked': 'false', 'aria-labelledby': labelId, onclick: onClick }));
}

function radios(name, legend, choices, command) {
  return el('fieldset', { id: name, class: 'choices' },
    el('legend', { class: 'sr-only', text: legend }),
    choices.map(([value, label, text]) => el('div', { class: 'choice' },
      el('input', {
        type: 'radio',
        name,
        value,
        id: `${name}-${value}`,
        'aria-describedby': `${name}-${value}-hint`,
        onchange: () => {
          if (name === 'start-mode') $('parallel-card').hidden = value === 'now';
          page.act(command, { mode: value });
        },
      }),
      el('div', { class: 'setting-text' },
        el('label', { class: 'label', for: `${name}-${value}`, text: label }),
        hint(text, { id: `${name}-${value}-hint` })))));
}

/** Marks the chosen button of a segment; it alone is reached by Tab. */
function paintSegment(segment, value) {
  const buttons = [...segment.querySelectorAll('[role="radio"]')];
  const chosen = buttons.find((b) => b.dataset.value === String(value));
  for (const b of buttons) {
    b.setAttribute('aria-checked', String(b === chosen));
    b.tabIndex = b === (chosen ?? buttons[0]) ? 0 : -1;
  }
}

/** A row of choices: click, or the arrows from the chosen one, chooses and calls onChoose. */
function segment(id, labelId, name, choices, onChoose) {
  const node = el('div', { id, class: 'segment', role: 'radiogroup', 'aria-labelledby': labelId });
  fillSegment(node, name, choices, onChoose);
  node.addEventListener('keydown', (e) => {
    const by = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!by) return;
    e.preventDefault();
    const buttons = [...node.querySelectorAll('[role="radio"]')];
    const at = Math.max(0, buttons.findIndex((b) => b.getAttribute('aria-checked') === 'true'));
    buttons[Math.min(buttons.length - 1, Math.max(0, at + by))]?.click();
  });
  return node;
}

/** The buttons of a segment, for these choices. */
function fillSegment(node, name, choices, onChoose) {
  const choose = (value) => {
    paintSegment(node, value);
    node.querySelector(`[data-value="${CSS.escape(String(value))}"]`).focus();
    onChoose(value);
  };
  node.replaceChildren(...choices.map(([value, text]) => el('button', {
    type: 'button', role: 'radio', 'aria-checked': 'false', [`data-${name}`]: value, 'data-value': value, tabindex: -1, text,
    onclick: () => choose(value),
  })));
}

/** The lane choices and their hint, drawn again only when the core's rule changed. */
function renderLaneRule(rule) {
  const drawn = JSON.stringify(rule ?? null);
  if (drawn === laneRuleDrawn) return;
  laneRuleDrawn = drawn;
  fillSegment($('lanes'), 'lanes', view.laneChoices(rule), chooseLanes);
  $('lanes-hint').textContent = view.lanesHint(rule);
}

// ---- speed limit ----

const limitOn = () => $('limit-switch').getAttribute('aria-checked') === 'true';

function setUnit(unit) {
  limitUnit = unit;
  paintSegment($('limit-unit'), unit);
}

function showLimitError(text) {
  $('limit-error').textContent = text;
  $('limit-error').hidden = !text;
  if (text) $('limit').setAttribute('aria-invalid', 'true');
  else $('limit').removeAttribute('aria-invalid');
}

function syncLimitSave() {
  const on = limitOn();
  const draft = on ? limitFromParts(true, $('limit').value, limitUnit) : { mbps: 0 };
  $('limit-save').disabled = !('mbps' in draft) || draft.mbps === savedMbps;
  if (!on) return;
  // "2." is a number still being typed.
  const typing = /^\d+\.$/.test($('limit').value.trim());
  showLimitError(typing || !limitTouched ? '' : draft.error ?? '');
}

function showEditor(on) {
  setSwitch($('limit-switch'), on);
  $('limit-editor').hidden = !on;
  $('limit-hint').hidden = !on;
}

function paintLimit(value) {
  savedMbps = Number.isFinite(value) ? value : 0;
  limitDirty = false;
  limitTouched = false;
  if (savedMbps > 0) {
    const parts = limitParts(savedMbps);
    $('limit').value = parts.amount;
    setUnit(parts.unit);
  } else if (!('mbps' in limitFromParts(true, $('limit').value, limitUnit))) {
    // A usable number stays, so switching the limit on again offers it.
    $('limit').value = '';
    setUnit('mbit');
  }
  showEditor(savedMbps > 0);
  showLimitError('');
  syncLimitSave();
}

function renderLimit(s) {
  const value = Number.isFinite(s.speedLimitMbps) ? s.speedLimitMbps : 0;
  if (pendingMbps !== null) {
    if (value !== pendingMbps) return;
    pendingMbps = null;
  }
  savedMbps = value;
  if (limitDirty || $('limit-form').contains(document.activeElement)) syncLimitSave();
  else paintLimit(value);
}

async function commitLimit(mbps) {
  pendingMbps = mbps;
  savedMbps = mbps;
  limitDirty = false;
  limitTouched = false;
  showLimitError('');
  syncLimitSave();
  try {
    await page.call('set_speed_limit', { mbps });
  } catch (e) {
    pendingMbps = null;
    page.showNotice(errorText(e));
    paintLimit(settings().speedLimitMbps ?? 0);
  }
}

function onLimitSwitch() {
  if (!limitOn()) {
    // An empty field is judged once it is left or saved, not before anything is typed.
    limitDirty = true;
    showEditor(true);
    syncLimitSave();
    $('limit').focus();
    $('limit').select();
    return;
  }
  showEditor(false);
  limitDirty = false;
  limitTouched = false;
  showLimitError('');
  if (savedMbps > 0) commitLimit(0);
  else syncLimitSave();
}

function onLimitSubmit(e) {
  e.preventDefault();
  if (!limitOn()) return;
  limitTouched = true;
  const draft = limitFromParts(true, $('limit').value, limitUnit);
  if (!('mbps' in draft)) {
    showLimitError(draft.error ?? 'Enter a speed.');
    $('limit').focus();
    return;
  }
  if (draft.mbps === savedMbps) return;
  commitLimit(draft.mbps);
}

function limitForm() {
  const unit = segment('limit-unit', null, 'unit', [['mbit', 'Mbit/s'], ['gbit', 'Gbit/s']], (value) => {
    setUnit(value);
    limitDirty = true;
    limitTouched = true;
    syncLimitSave();
  });
  unit.removeAttribute('aria-labelledby');
  unit.setAttribute('aria-label', 'Unit');
  const [mbit, gbit] = unit.children;
  mbit.id = 'unit-mbit';
  gbit.id = 'unit-gbit';
  const input = el('input', {
    id: 'limit', type: 'text', inputmode: 'decimal', autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Speed limit',
    oninput: () => {
      limitDirty = true;
      limitTouched = true;
      syncLimitSave();
    },
    onblur: () => {
      if (!limitOn()) return;
      limitTouched = true;
      syncLimitSave();
    },
  });
  return el('form', { id: 'limit-form', class: 'card', onsubmit: onLimitSubmit },
    switchLine('limit-switch', 'limit-label', 'Limit my speed', onLimitSwitch),
    el('div', { id: 'limit-editor', class: 'row limit-editor', hidden: true },
      input, unit, el('button', { id: 'limit-save', type: 'submit', class: 'primary small', disabled: true, text: 'Save' })),
    el('p', { id: 'limit-error', class: 'hint error', role: 'alert', hidden: true }),
    hint('The server can set a lower limit of its own.', { id: 'limit-hint', hidden: true }));
}

// ---- certificates, release and version lines ----

function renderTrusted(trusted) {
  const drawn = JSON.stringify(trusted);
  if (drawn === trustedDrawn) return;
  trustedDrawn = drawn;
  const items = trusted.map((cert) => el('li', { class: 'trusted-item' },
    el('div', { class: 'setting-text' },
      el('span', { class: 'label', text: cert.subject }),
      hint(`${cert.isCa ? 'Certificate authority' : 'Server certificate'}, issued by ${cert.issuer}, valid until ${dateFmt.format(cert.notAfter * 1000)}`),
      el('p', { class: 'hint mono', text: `SHA-256 ${cert.fingerprint}` })),
    btn('Remove', 'ghost', () => page.act('remove_trusted_certificate', { fingerprint: cert.fingerprint }),
      { 'aria-label': `Remove ${cert.subject}`, 'data-key': `cert-${cert.fingerprint}` })));
  if (items.length === 0) items.push(el('li', { class: 'hint', text: 'No certificate is added.' }));
  const had = $('trusted').contains(document.activeElement) ? document.activeElement.dataset.key : null;
  $('trusted').replaceChildren(...items);
  if (had) $('trusted').querySelector(`[data-key="${CSS.escape(had)}"]`)?.focus();
}

async function addCertificate() {
  const added = await page.act('add_trusted_certificate');
  if (added === 0) page.showNotice(NOTHING_ADDED);
}

/** Asks for a newer release; a failure finds nothing and shows nothing. */
export async function checkUpdate() {
  const mine = ++releaseChecks;
  let found = null;
  try {
    found = await page.call('check_update');
  } catch {
    found = null;
  }
  if (mine !== releaseChecks) return;
  const ok = found && typeof found.version === 'string' && found.version && typeof found.url === 'string' && found.url;
  updateUrl = ok ? found.url : null;
  $('release-text').textContent = ok ? `Vantoro Desktop ${found.version} is available.` : '';
  $('release').hidden = !ok;
}

/** The version and support lines, once at start. */
export async function fillAbout() {
  let version = '';
  try {
    version = await page.call('build_version');
  } catch {
    version = '';
  }
  $('version').textContent = typeof version === 'string' && version ? `Vantoro Desktop ${version}` : 'Vantoro Desktop';
  let support = '';
  try {
    support = await page.call('support_status');
  } catch {
    support = '';
  }
  const shown = typeof support === 'string' && support !== '';
  $('support').textContent = shown ? support : '';
  $('support').hidden = !shown;
}

// ---- views and panes ----

function enter(node, side) {
  node.classList.remove('enter-left', 'enter-right');
  void node.offsetWidth;
  node.classList.add(`enter-${side}`);
}

function showPane(pane, side) {
  settingsPane = pane;
  $('settings-home').hidden = pane !== 'home';
  $('settings-servers').hidden = pane !== 'servers';
  $('view-title').textContent = pane === 'home' ? 'Settings' : 'Server connections';
  const back = pane === 'home' ? 'Back to transfers' : 'Back to Settings';
  $('back').setAttribute('aria-label', back);
  $('back').title = back;
  $('settings').scrollTop = 0;
  enter($(pane === 'home' ? 'settings-home' : 'settings-servers'), side);
}

function setBar(settingsView) {
  for (const id of ['back', 'view-title', 'settings-close']) $(id).hidden = !settingsView;
  for (const id of ['brand', 'settings-open', 'paste-bar']) $(id).hidden = settingsView;
}

function openSettings() {
  $('main').hidden = true;
  $('settings').hidden = false;
  setBar(true);
  $('selection-bar').hidden = true;
  showPane('home', 'right');
  enter($('settings'), 'right');
  $('back').focus();
}

function closeSettings() {
  closeServerForm();
  settingsPane = 'home';
  $('settings').hidden = true;
  $('main').hidden = false;
  setBar(false);
  if (pendingMbps === null) paintLimit(savedMbps);
  enter($('main'), 'left');
  page.redraw();
  $('settings-open').focus();
}

/** Back: from the servers pane to the home pane, from there to the transfers. */
export function settingsBack() {
  if (!settingsShown()) return;
  if (settingsPane === 'servers') {
    closeServerForm();
    showPane('home', 'left');
    $('servers-manage').focus();
  } else {
    closeSettings();
  }
}

/** Every control from the snapshot's settings. */
export function renderSettings(s) {
  $('download-dir').textContent = s.downloadDir ?? '';
  $('download-dir').title = s.downloadDir ?? '';
  renderLimit(s);
  renderLaneRule(s.laneRule);
  paintSegment($('lanes'), s.lanes ?? 0);
  paintSegment($('parallel'), s.parallel || 1);
  paintSegment($('transport'), s.transport || 'auto');
  for (const input of $('if-exists').querySelectorAll('input')) input.checked = input.value === s.ifExists;
  for (const input of $('start-mode').querySelectorAll('input')) input.checked = input.value === startMode(s);
  $('parallel-card').hidden = startMode(s) === 'now';
  renderTrusted(list(s.trusted));
  renderServers(s);
  setSwitch($('beta-switch'), s.betaUpdates);
  setSwitch($('confirm-switch'), page.asksBeforeRemoving);
}

/** Builds the settings view once, at start, and attaches its handlers. */
export function buildSettings(p) {
  page = p;
  const act = (command, args) => page.act(command, args);
  $('settings-home').replaceChildren(
    group('Downloads', card(el('div', { class: 'setting' },
      el('div', { class: 'setting-text' },
        el('span', { class: 'label', text: 'Save downloads to' }),
        el('span', { id: 'download-dir', class: 'path mono' })),
      btn('Change', 'secondary', () => act('choose_download_dir'), { id: 'download-dir-change' })))),
    group('When a file is already there',
      card(radios('if-exists', 'When a file with the same name is already there', IF_EXISTS, 'set_if_exists'))),
    group('When a transfer is already running',
      card(radios('start-mode', 'What a new transfer does while another is running', START_MODES, 'set_start_mode')),
      el('div', { id: 'parallel-card', class: 'card' },
        el('span', { id: 'parallel-label', class: 'label', text: 'Transfers at once' }),
        segment('parallel', 'parallel-label', 'parallel', PARALLEL, (n) => {
          $('parallel-card').hidden = startMode(settings()) === 'now';
          act('set_parallel', { n });
        }),
        hint('Each transfer already uses the whole connection, so a large file is fastest on its own. Several at once help when there are many files, because each one spends time checking and finishing as well as sending.'))),
    group('Speed',
      limitForm(),
      card(el('span', { id: 'lanes-label', class: 'label', text: 'Lanes' }),
        segment('lanes', 'lanes-label', 'lanes', [], chooseLanes),
        hint('', { id: 'lanes-hint' })),
      card(el('span', { id: 'transport-label', class: 'label', text: 'Protocol' }),
        segment('transport', 'transport-label', 'transport', TRANSPORTS, (transport) => act('set_transport', { transport })),
        hint('Automatic starts on Vantoro UDP, or else Vantoro TCP, when one answers a quick check; otherwise it starts over HTTPS and moves up when one gets through. Small files go over HTTPS. HTTPS is slower but passes networks that only allow web traffic.'))),
    group('Servers',
      card(switchLine('remember-switch', 'remember-label', 'Remember the best settings for each server',
        () => act('set_remember_servers', { on: $('remember-switch').getAttribute('aria-checked') !== 'true' })),
      hint('After a large transfer, Vantoro saves the protocol and lanes that carried it for that server, and keeps the fastest. A server\'s own settings are used instead of Lanes and Protocol above. Off: nothing new is saved, and saved server connections keep using theirs.')),
      card(el('span', { class: 'label', text: 'Server connections' }),
        hint('Add, change, or remove settings saved for individual servers.'),
        el('div', { class: 'row card-tools' }, btn('Manage Server Connections', 'secondary', () => {
          showPane('servers', 'right');
          $('back').focus();
        }, { id: 'servers-manage' })))),
    group('Trusted certificates',
      card(hint('Vantoro trusts the certificates your computer trusts. If your company\'s server uses a certificate from your company\'s own certificate authority, or a self-signed one, add that certificate here. Your IT team can give it to you.', { class: 'hint first' }),
        el('ul', { id: 'trusted', class: 'trusted', 'aria-label': 'Trusted certificates' }),
        el('div', { class: 'row card-tools' }, btn('Add a certificate file', 'secondary', addCertificate, { id: 'trusted-add' })))),
    group('History',
      card(switchLine('confirm-switch', 'confirm-label', 'Ask before removing transfers', () => {
        page.setAsksBeforeRemoving(!page.asksBeforeRemoving);
      }),
      hint('Removing a transfer only clears it from this list. Files stay where they are.'))),
    group('Updates',
      card(switchLine('beta-switch', 'beta-label', 'Beta updates', async () => {
        await act('set_beta_updates', { on: $('beta-switch').getAttribute('aria-checked') !== 'true' });
        checkUpdate();
      }),
      el('div', { id: 'release', class: 'setting release', hidden: true },
        el('span', { id: 'release-text', class: 'setting-text' }),
        btn('Download', 'secondary', () => {
          if (updateUrl) act('open_update', { url: updateUrl });
        }, { id: 'release-open' })),
      hint('Also tells you about betas and release candidates of the next version, to try new features early. Off tells you only about stable releases.'))),
    el('p', { id: 'version', class: 'about' }),
    el('p', { id: 'support', class: 'about', hidden: true }));
  buildServers(page);

  $('settings-open').addEventListener('click', openSettings);
  $('settings-close').addEventListener('click', closeSettings);
  $('back').addEventListener('click', settingsBack);
}
