// The pane of saved server connections: the list, and the form in it where a
// server is added or changed. The list is drawn again only when the saved
// servers change, and the form is drawn from its draft, so what is typed
// survives the redraws every snapshot causes.

import { el, btn } from './dom.js';
import * as view from './view.js';
import { errorText } from './dialogs.js';

const $ = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);

const PROTOCOL_CHOICES = [['auto', 'As in Settings'], ['udp', 'Vantoro UDP'], ['tcp', 'Vantoro TCP'], ['https', 'HTTPS']];

let page = null;
let serverDraft = null;
let serversDrawn = null;

const settings = () => page.snap?.settings ?? {};
const sameHost = (a, b) => String(a).toLowerCase() === String(b).toLowerCase();

export function setSwitch(node, on) {
  node.setAttribute('aria-checked', String(Boolean(on)));
}

function serverNote(d) {
  if (d.tweaked) return 'Automatic updates are now off for this server, so your choice stays. Turn them back on to let Vantoro replace it.';
  if (d.autoUpdate) return 'Vantoro still checks every route each time, and saves a transfer that is as fast or finds another route.';
  return 'Used exactly as set. A protocol other than As in Settings is the only one tried, with no check for another.';
}

function serverRow(server) {
  return el('li', { class: 'trusted-item' },
    el('div', { class: 'setting-text' },
      el('span', { class: 'label mono', text: server.host }),
      el('p', { class: 'hint', text: view.serverSummary(server) }),
      el('p', { class: 'hint', text: view.serverUpdates(server) })),
    btn('Change', 'ghost', () => openForm(server), { 'aria-label': `Change the settings for ${server.host}` }),
    btn('Remove', 'ghost', () => page.act('remove_server', { host: server.host }), { 'aria-label': `Remove ${server.host}` }));
}

function choice(id, label, choices, current, onPick) {
  return el('label', { class: 'server-field' },
    el('span', { class: 'label-sm', text: label }),
    el('select', { id, onchange: (e) => onPick(e.target.value) },
      choices.map(([value, text]) => el('option', { value: String(value), selected: String(value) === String(current), text }))));
}

function serverForm(d, rule) {
  const note = el('p', { class: 'hint', 'aria-live': 'polite', text: serverNote(d) });
  const auto = el('input', {
    id: 'server-auto',
    type: 'checkbox',
    checked: d.autoUpdate,
    onchange: (e) => {
      d.autoUpdate = e.target.checked;
      d.tweaked = false;
      note.textContent = serverNote(d);
    },
  });
  // A value the user picks stays: a server that updated itself stops doing so.
  const pick = (field) => (value) => {
    d[field] = field === 'lanes' ? Number(value) : value;
    if (d.autoUpdate) {
      d.autoUpdate = false;
      d.tweaked = true;
      auto.checked = false;
    }
    note.textContent = serverNote(d);
  };
  const host = d.isNew
    ? el('input', {
      id: 'server-host',
      type: 'text',
      placeholder: 'nas.example.com',
      autocomplete: 'off',
      spellcheck: 'false',
      'aria-label': 'Server',
      value: d.host,
      oninput: (e) => { d.host = e.target.value; },
    })
    : el('span', { class: 'label mono', text: d.host });
  return el('li', { class: 'server-form', role: 'group', 'aria-label': d.isNew ? 'Add a server' : `Settings for ${d.host}` },
    host,
    el('div', { class: 'row' },
      choice('server-transport', 'Protocol', PROTOCOL_CHOICES, d.transport, pick('transport')),
      choice('server-lanes', 'Lanes', view.serverLaneChoices(rule), d.lanes, pick('lanes'))),
    el('label', { class: 'check-line' }, auto, 'Update automatically'),
    note,
    d.error ? el('p', { class: 'hint error', role: 'alert', text: d.error }) : null,
    el('div', { class: 'row' },
      btn('Save', 'primary', () => saveDraft(d), { id: 'server-save' }),
      btn('Cancel', 'ghost', () => {
        closeServerForm();
        $('server-add').focus();
      })));
}

/** The pane from the settings; redrawn only when the saved servers changed, unless forced. */
export function renderServers(s, force = false) {
  setSwitch($('remember-switch'), s.rememberServers);
  const servers = list(s.servers).slice().sort((a, b) => String(a.host).localeCompare(String(b.host)));
  const drawn = JSON.stringify([servers, s.laneRule ?? null]);
  if (drawn === serversDrawn && !force) return;
  serversDrawn = drawn;

  const had = $('servers').contains(document.activeElement) ? document.activeElement.id : '';
  const items = servers.map((server) => (serverDraft && !serverDraft.isNew && sameHost(serverDraft.host, server.host)
    ? serverForm(serverDraft, s.laneRule) : serverRow(server)));
  if (serverDraft?.isNew) items.push(serverForm(serverDraft, s.laneRule));
  if (items.length === 0) items.push(el('li', { class: 'hint', text: 'No server is saved yet.' }));
  $('servers').replaceChildren(...items);
  if (had && $(had)) $(had).focus();
  $('server-add').hidden = Boolean(serverDraft?.isNew);
  $('servers-clear').hidden = servers.length === 0;
}

function openForm(server) {
  serverDraft = server
    ? { host: server.host, transport: server.transport || 'auto', lanes: server.lanes ?? 0, autoUpdate: Boolean(server.autoUpdate), isNew: false }
    : { host: '', transport: 'auto', lanes: 0, autoUpdate: false, isNew: true };
  serverDraft.tweaked = false;
  serverDraft.error = '';
  renderServers(settings(), true);
  $(server ? 'server-save' : 'server-host').focus();
}

export function closeServerForm() {
  if (!serverDraft) return;
  serverDraft = null;
  renderServers(settings(), true);
}

async function saveDraft(d) {
  try {
    await page.call('save_server', { host: d.host, transport: d.transport, lanes: d.lanes, autoUpdate: d.autoUpdate });
    if (serverDraft !== d) return;
    closeServerForm();
    $('server-add').focus();
  } catch (e) {
    // The notice line is not on this view: the form shows why.
    if (serverDraft !== d) return;
    d.error = errorText(e);
    renderServers(settings(), true);
  }
}

function clearServers() {
  const n = list(settings().servers).length;
  page.showConfirm(n === 1 ? 'Remove the saved server?' : `Remove all ${n} saved servers?`,
    'Vantoro forgets their protocol and lanes. Transfers use Lanes and Protocol above until new ones are saved.',
    () => {
      closeServerForm();
      page.act('clear_servers');
    }, { yes: 'Remove all', skip: false });
}

/** Builds the pane once, at start. */
export function buildServers(p) {
  page = p;
  $('settings-servers').replaceChildren(
    el('div', { class: 'card' },
      el('ul', { id: 'servers', class: 'servers', 'aria-label': 'Saved servers' }),
      el('div', { class: 'row server-tools' },
        btn('Add a server', 'secondary', () => openForm(null), { id: 'server-add' }),
        btn('Remove all', 'ghost', clearServers, { id: 'servers-clear', hidden: true }))));
}
