// Offer cards: a link that was opened but not started. Three kinds: a
// receive-portal send, a folder upload, and a single file (download, upload of
// one file, or a download of several files in one transfer).

import { el, icon, btn } from './dom.js';
import * as view from './view.js';
import { bytes, baseName } from './format.js';
import { clashList } from './jobs.js';

const list = (v) => (Array.isArray(v) ? v : []);

function offerTop(kind, eyebrow, main, host, extraClass = '') {
  return el('div', { class: `offer-top${extraClass}` },
    el('span', { class: `offer-badge ${kind}`, 'aria-hidden': 'true' }, icon(kind, 18)),
    el('div', { class: 'offer-head' },
      el('div', { class: 'eyebrow', text: eyebrow }),
      main,
      host ? el('span', { class: 'host mono', text: host }) : null));
}

function firstTimeCallout(offer) {
  const download = offer.ticket?.direction === 'download' && !offer.receive;
  return el('div', { class: 'callout warn', role: 'note' }, icon('alert'),
    el('p', {},
      el('strong', { text: 'First time with this server. ' }),
      download ? 'Only continue if you expected files from ' : 'Only continue if you expected to send files to ',
      el('span', { class: 'mono', text: offer.ticket?.host ?? '' }),
      '.'));
}

function startByChip(ticket) {
  return el('div', { class: 'chip-line' }, icon('clock', 14),
    el('span', { text: `Start by ${view.timeOfDay(ticket.startBy)}. Once started, it runs to the end however long it takes.` }));
}

function commonNotes(offer) {
  return [
    offer.ticket?.startBy ? startByChip(offer.ticket) : null,
    offer.firstTime ? firstTimeCallout(offer) : null,
  ];
}

function dropzone(offer, page) {
  const id = offer.id;
  const key = (action) => `offer-${id}-${action}`;
  const act = (command, extra = {}) => () => page.act(command, { offer: id, ...extra });
  const items = list(offer.items);
  if (items.length === 0) {
    return el('div', { class: 'dropzone empty', 'data-offer': id },
      el('span', { class: 'drop-ico' }, icon('upload', 26)),
      el('strong', { text: 'Drop files and folders here' }),
      el('span', { class: 'muted', text: 'or' }),
      el('div', { class: 'row pickers' },
        btn('Choose files', 'secondary', act('choose_files'), { ico: 'file', key: key('files') }),
        btn('Choose folder', 'secondary', act('choose_folders'), { ico: 'folder', key: key('folders') })));
  }
  const n = items.length;
  return el('div', { class: 'dropzone has-items', 'data-offer': id },
    el('div', { class: 'picked-head' },
      el('span', {},
        el('strong', { text: `${n} item${n === 1 ? '' : 's'}` }),
        ` · ${view.countText(offer.fileCount ?? 0)} · ${bytes(offer.total ?? 0)}`),
      btn('Clear', 'ghost', act('clear_items'), { key: key('clear') })),
    el('ul', { class: 'picked', 'aria-label': 'Chosen to send' }, items.map((item) => el('li', { class: 'picked-item' },
      item.folder ? icon('folder', 16, 'folder-ico') : icon('file', 16, 'file-ico'),
      el('span', { class: 'name', title: item.path, text: item.name }),
      el('span', {
        class: 'meta',
        text: item.folder ? `${view.countText(item.files ?? 0)} · ${bytes(item.size ?? 0)}` : bytes(item.size ?? 0),
      }),
      btn(`Remove ${item.name}`, 'ghost', act('remove_item', { path: item.path }),
        { ico: 'x', only: true, key: key(`rm-${item.path}`) })))),
    el('div', { class: 'row pickers' },
      btn('Files', 'secondary', act('choose_files'), { ico: 'plus', key: key('files') }),
      btn('Folder', 'secondary', act('choose_folders'), { ico: 'plus', key: key('folders') }),
      el('span', { class: 'muted drop-more', text: 'or drop more here' })));
}

function actions(...buttons) {
  return el('div', { class: 'actions' }, buttons);
}

function cancelButton(offer, page, label = 'Cancel') {
  return btn(label, 'secondary', () => page.act('dismiss', { offer: offer.id }),
    { key: `offer-${offer.id}-cancel`, small: false });
}

function folderOfferCard(offer, page) {
  const t = offer.ticket;
  const where = view.destination(t);
  const parts = where.split(' › ');
  const crumbs = el('div', { class: 'crumbs', title: where },
    icon('folder', 16, 'folder-ico'),
    parts.map((part, i) => [
      i > 0 ? icon('chevronRight', 14, 'sep') : null,
      el('span', { class: i === parts.length - 1 ? 'here' : null, text: part }),
    ]));
  const items = list(offer.items);
  const start = btn(items.length ? `Upload ${view.countText(offer.fileCount ?? 0)}` : 'Upload', 'primary',
    () => page.act('start', { offer: offer.id }),
    { ico: 'upload', key: `offer-${offer.id}-start`, small: false, disabled: items.length === 0 });
  return el('article', { class: 'card offer', 'aria-label': `Upload to ${where}` },
    offerTop('upload', 'Upload to', crumbs, t.host),
    dropzone(offer, page),
    offer.continues ? el('p', { class: 'hint', text: 'This sends what was chosen for the upload that stopped.' }) : null,
    commonNotes(offer),
    actions(cancelButton(offer, page), start));
}

function receiveOfferCard(offer, page) {
  const t = offer.ticket;
  const receive = offer.receive;
  if (receive.stage === 'opening') {
    return el('article', { class: 'card offer receive', 'aria-busy': 'true', 'aria-label': `Opening a link from ${t.host}` },
      offerTop('upload', 'Send files to', el('strong', { class: 'to', text: t.host }), ''),
      el('div', { class: 'muted opening' }, el('span', { class: 'spinner' }), 'Opening the link…'),
      actions(cancelButton(offer, page)));
  }
  const send = receive.send ?? {};
  const branding = send.branding ?? {};
  const recipient = view.sendTo(receive, t.host);
  const logo = view.logoFor(branding, page.dark);
  const badge = logo
    ? el('img', { class: 'logo', src: logo, alt: branding.companyName || '' })
    : el('span', { class: 'offer-badge upload', 'aria-hidden': 'true' }, icon('upload', 18));
  const head = el('div', { class: 'offer-top welcome' }, badge,
    el('div', { class: 'offer-head' },
      el('div', { class: 'eyebrow', text: 'Send files to' }),
      el('div', { class: 'to' }, el('strong', { text: recipient })),
      el('span', { class: 'host mono', text: t.host })));
  const sender = send.senderName ? `${send.senderName} (${send.senderEmail})` : send.senderEmail;
  const facts = el('ul', { class: 'facts' },
    el('li', { text: send.limits || 'No limits on size or type.' }),
    send.senderEmail ? el('li', {}, 'Sending as ', el('strong', { text: sender })) : null,
    send.scanning ? el('li', { text: 'Files are checked for viruses before they are delivered.' }) : null);
  const problems = list(receive.problems);
  const starting = receive.stage === 'starting';
  const ready = list(offer.items).length > 0 && problems.length === 0 && !starting;
  const start = starting
    ? el('button', {
      type: 'button', class: 'primary', disabled: true, 'aria-busy': 'true', 'data-key': `offer-${offer.id}-start`,
    }, el('span', { class: 'spinner light' }), 'Checking…')
    : btn(`Send to ${recipient}`, 'primary', () => page.act('start', { offer: offer.id }),
      { ico: 'upload', key: `offer-${offer.id}-start`, small: false, disabled: !ready });
  const card = el('article', { class: 'card offer receive', 'aria-label': `Send files to ${recipient}` },
    head,
    send.name ? el('h3', { class: 'send-name', text: send.name }) : null,
    send.message ? el('p', { class: 'send-message', text: send.message }) : null,
    facts,
    dropzone(offer, page),
    problems.map((text) => el('div', { class: 'hint error', role: 'alert', text })),
    offer.firstTime ? firstTimeCallout(offer) : null,
    actions(cancelButton(offer, page), start));
  const accent = view.accentOf(branding);
  if (accent) card.style.setProperty('--accent', accent);
  return card;
}

const UNSURE_LEADS = {
  'not-stored': 'The server does not have a checksum for its copy and is not set to create one, so Vantoro cannot tell whether the files are identical.',
  disabled: 'This server has file comparison turned off, so Vantoro cannot tell whether the files are identical.',
  unavailable: 'The server could not create a checksum for its copy, so Vantoro cannot tell whether the files are identical.',
  unknown: 'Vantoro cannot tell whether the files are identical.',
};

// The one note about what is already at the destination, the first that applies.
function situationNote(offer, ifExists) {
  const t = offer.ticket;
  const download = t.direction === 'download';
  const name = t.fileName;
  const hint = (text, warn = false) => el('p', { class: warn ? 'hint warn' : 'hint', text });
  if (offer.continues) return hint('This continues the transfer that stopped. What already arrived is kept.');
  if (offer.resuming && download && offer.existing !== 'partial') {
    return hint('This computer does not have the unfinished download. It starts again from the beginning.', true);
  }
  if (offer.resuming && !download) {
    return hint('Choose the original file. Vantoro continues from what reached the server if the file still matches; otherwise it starts again.');
  }
  if (offer.existing === 'folder') {
    return ifExists === 'replace'
      ? hint(`A folder named ${name} is already there. Files in it with the same names are replaced; anything else in it is left alone.`, true)
      : hint(`A folder named ${name} is already there. Everything new downloads now; for files in it with the same names, you choose at the end. Nothing in it is changed until then.`);
  }
  if (offer.existing === 'partial') return hint('An unfinished copy of this file is in that folder. Vantoro will continue it.');
  if (offer.existing !== 'file') return null;
  if (!offer.clash) {
    const how = {
      replace: 'Update downloads only the parts that differ and checks the whole file before it replaces yours.',
      ask: 'Download shows both so you can choose.',
    }[ifExists] ?? 'Download first checks whether it is the same file; if it is, nothing is copied again.';
    return hint(`A file named ${name} is already in that folder. ${how} To keep it, choose another folder.`, ifExists === 'replace');
  }
  if (offer.compare === 'checking') {
    const text = offer.starting
      ? `${name} is already in that folder. Checking whether it is the same file; the update starts once that is known, and only the parts that differ are downloaded…`
      : `${name} is already in that folder. Checking whether it is the same file, so the download can be skipped. Keep this file, or update it: only the parts that differ are downloaded.`;
    return [hint(text), offer.progress ? el('p', { class: 'hint', 'aria-live': 'polite', text: offer.progress }) : null];
  }
  let lead = UNSURE_LEADS[offer.compare];
  if (offer.compare === 'different') lead = `A different file named ${name} is already in that folder.`;
  lead ??= `A file named ${name} is already in that folder.`;
  return [
    hint(`${lead} Keep the file already here, or update it: Vantoro downloads only the parts that differ and checks the whole file before it replaces yours.`, true),
    clashList([offer.clash], ['In this folder', 'On the server']),
  ];
}

function singleOfferCard(offer, page) {
  const t = offer.ticket;
  const id = offer.id;
  const download = t.direction === 'download';
  const kind = download ? 'download' : 'upload';
  const ifExists = page.snap?.settings?.ifExists;
  // A ticket that names no file goes by the chosen file on the card; the
  // server files such an upload under a name of its own.
  const named = view.namesFile(t);
  const shown = view.fileName(t, offer.local) || (download ? '' : 'The file you choose');
  const savedAs = named ? t.remotePath : '';

  // A set's count only when the link announces one.
  const meta = [t.set && t.fileCount > 0 ? view.countText(t.fileCount) : '', t.size > 0 ? bytes(t.size) : ''].filter(Boolean).join(' · ');
  let metaText = meta;
  if (!meta && !download && savedAs) metaText = `Saved on the server as ${savedAs}`;
  const tile = el('div', { class: 'tile' },
    icon(t.set ? 'folder' : 'file', 20, t.set ? 'folder-ico' : 'file-ico'),
    el('div', { class: 'tile-text' },
      el('strong', { class: 'name', title: t.remotePath || null, text: shown }),
      metaText ? el('span', { class: 'meta', text: metaText }) : null));

  let where;
  if (download) {
    const path = t.set && offer.local ? view.joinPath(offer.local, t.fileName) : offer.local ?? '';
    where = el('div', { class: 'where' },
      el('div', { class: 'label-sm', text: 'Save to' }),
      el('div', { class: 'row' },
        el('div', { class: 'tile' }, icon('folder', 16, 'folder-ico'), el('span', { class: 'path mono', title: path, text: path })),
        offer.continues ? null : btn('Change', 'secondary', () => page.act('choose_folder', { offer: id }), { key: `offer-${id}-folder` })));
  } else if (offer.local) {
    where = el('div', { class: 'where' },
      el('div', { class: 'label-sm', text: 'Sending' }),
      el('div', { class: 'row' },
        el('div', { class: 'tile' }, icon('file', 16, 'file-ico'), el('span', { class: 'path mono', title: offer.local, text: offer.local })),
        offer.continues ? null : btn('Change', 'secondary', () => page.act('choose_file', { offer: id }), { key: `offer-${id}-file` })));
  } else {
    where = el('div', { class: 'where' },
      el('button', {
        type: 'button',
        class: 'dropzone empty as-button',
        'data-key': `offer-${id}-file`,
        onclick: () => page.act('choose_file', { offer: id }),
      }, icon('file', 24, 'file-ico'), 'Choose the file to send'));
  }

  const notes = [];
  if (!download && savedAs) {
    notes.push(el('p', { class: 'hint' }, 'Saved on the server as ', el('span', { class: 'mono', text: savedAs })));
    const base = baseName(offer.local ?? '');
    if (named && offer.local && base !== t.fileName) {
      notes.push(el('p', { class: 'hint', text: `Your file is named ${base}; the server keeps the name above.` }));
    }
  } else if (!download) {
    notes.push(el('p', { class: 'hint', text: 'The server chooses the name it is saved under.' }));
  }
  if (t.set) notes.push(el('p', { class: 'hint', text: 'All of them come in one transfer, with the folders they are in.' }));
  if (t.startBy) notes.push(startByChip(t));
  notes.push(situationNote(offer, ifExists));
  if (offer.firstTime) notes.push(firstTimeCallout(offer));

  const deciding = download && offer.existing === 'file' && offer.clash;
  let label = download ? 'Download' : 'Upload';
  if (offer.starting) label = 'Starting…';
  else if (['not-stored', 'disabled', 'unavailable', 'unknown'].includes(offer.compare)
    || (download && offer.existing === 'file' && (offer.clash || ifExists === 'replace'))) label = 'Update';
  const start = btn(label, 'primary', () => page.act('start', { offer: id }),
    { ico: kind, key: `offer-${id}-start`, small: false, disabled: !offer.local || offer.starting });

  return el('article', { class: 'card offer', 'aria-label': `${download ? 'Download' : 'Upload'} ${shown}` },
    offerTop(kind, download ? 'Download from' : 'Upload to', el('div', { class: 'host-main mono', text: t.host }), ''),
    tile,
    where,
    notes,
    actions(cancelButton(offer, page, deciding ? 'Keep this file' : 'Cancel'), start));
}

/** The card of one offer, by its kind. */
export function offerCard(offer, page) {
  if (offer.receive) return receiveOfferCard(offer, page);
  if (offer.ticket?.folder) return folderOfferCard(offer, page);
  return singleOfferCard(offer, page);
}
