// Offer cards: the three kinds, their notes and buttons, and the command each
// control calls.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { sharedPage } from '../support/browser.js';
import * as s from '../support/states.js';

const shared = sharedPage();
let p;
beforeEach(() => { p = shared.p; });

async function drawOffer(offer, settings = {}) {
  await p.show(s.snapshot({ offers: [offer], settings }));
  return p.page.getByRole('article');
}

async function summary(card) {
  return {
    name: await card.getAttribute('aria-label'),
    notes: (await card.locator(':scope > .hint, :scope > .callout, :scope > .chip-line').allTextContents())
      .map((t) => t.trim()),
    buttons: await card.locator(':scope > .actions').getByRole('button').evaluateAll(
      (nodes) => nodes.map((b) => `${b.textContent.trim()}${b.disabled ? ' (disabled)' : ''}`)),
  };
}

const clash = s.clash({ path: 'big.iso', localBytes: 1000, remoteBytes: 2000 });
const keepOrUpdate = ' Keep the file already here, or update it: Vantoro downloads only the parts that differ and checks the whole file before it replaces yours.';

const nameless = (more = {}) => s.uploadTicket({ remotePath: '', fileName: '', size: 0, ...more });

const SINGLE = [
  ['a plain download', s.offer(), {}, {
    name: 'Download big.iso', notes: [], buttons: ['Cancel', 'Download'],
  }],
  ['an upload with nothing chosen', s.offer({ ticket: s.uploadTicket(), local: null }), {}, {
    name: 'Upload report.pdf', notes: ['Saved on the server as inbox/report.pdf'], buttons: ['Cancel', 'Upload (disabled)'],
  }],
  ['an upload of a file with another name', s.offer({ ticket: s.uploadTicket(), local: 'C:\\Users\\me\\draft.pdf' }), {}, {
    name: 'Upload report.pdf',
    notes: ['Saved on the server as inbox/report.pdf', 'Your file is named draft.pdf; the server keeps the name above.'],
    buttons: ['Cancel', 'Upload'],
  }],
  ['an upload on a link that names no file, nothing chosen', s.offer({ ticket: nameless(), local: null }), {}, {
    name: 'Upload The file you choose', notes: ['The server chooses the name it is saved under.'], buttons: ['Cancel', 'Upload (disabled)'],
  }],
  ['an upload on a link that names no file, a file chosen', s.offer({ ticket: nameless({ fileName: 'holiday.zip' }), local: '/home/me/holiday.zip' }), {}, {
    name: 'Upload holiday.zip', notes: ['The server chooses the name it is saved under.'], buttons: ['Cancel', 'Upload'],
  }],
  ['an upload on a link that names no file, a file chosen, no name from the core', s.offer({ ticket: nameless(), local: '/home/me/holiday.zip' }), {}, {
    name: 'Upload holiday.zip', notes: ['The server chooses the name it is saved under.'], buttons: ['Cancel', 'Upload'],
  }],
  ['a download of several files', s.offer({ ticket: s.ticket({ set: true, fileName: 'Photos', fileCount: 3 }) }), {}, {
    name: 'Download Photos', notes: ['All of them come in one transfer, with the folders they are in.'], buttons: ['Cancel', 'Download'],
  }],
  ['an offer that continues a stopped transfer', s.offer({ continues: 4, resuming: true, existing: 'partial' }), {}, {
    name: 'Download big.iso', notes: ['This continues the transfer that stopped. What already arrived is kept.'], buttons: ['Cancel', 'Download'],
  }],
  ['a resumed download without its unfinished copy', s.offer({ resuming: true }), {}, {
    name: 'Download big.iso', notes: ['This computer does not have the unfinished download. It starts again from the beginning.'],
    buttons: ['Cancel', 'Download'],
  }],
  ['a resumed upload', s.offer({ ticket: s.uploadTicket(), local: '/home/me/report.pdf', resuming: true }), {}, {
    name: 'Upload report.pdf',
    notes: ['Saved on the server as inbox/report.pdf', 'Choose the original file. Vantoro continues from what reached the server if the file still matches; otherwise it starts again.'],
    buttons: ['Cancel', 'Upload'],
  }],
  ['a folder of that name is there, replace', s.offer({ ticket: s.ticket({ set: true, fileName: 'Photos' }), existing: 'folder' }), { ifExists: 'replace' }, {
    name: 'Download Photos',
    notes: ['All of them come in one transfer, with the folders they are in.', 'A folder named Photos is already there. Files in it with the same names are replaced; anything else in it is left alone.'],
    buttons: ['Cancel', 'Download'],
  }],
  ['a folder of that name is there, ask', s.offer({ ticket: s.ticket({ set: true, fileName: 'Photos' }), existing: 'folder' }), {}, {
    name: 'Download Photos',
    notes: ['All of them come in one transfer, with the folders they are in.', 'A folder named Photos is already there. Everything new downloads now; for files in it with the same names, you choose at the end. Nothing in it is changed until then.'],
    buttons: ['Cancel', 'Download'],
  }],
  ['an unfinished copy is there', s.offer({ existing: 'partial' }), {}, {
    name: 'Download big.iso', notes: ['An unfinished copy of this file is in that folder. Vantoro will continue it.'], buttons: ['Cancel', 'Download'],
  }],
  ['a file is there, ask', s.offer({ existing: 'file' }), { ifExists: 'ask' }, {
    name: 'Download big.iso',
    notes: ['A file named big.iso is already in that folder. Download shows both so you can choose. To keep it, choose another folder.'],
    buttons: ['Cancel', 'Download'],
  }],
  ['a file is there, replace', s.offer({ existing: 'file' }), { ifExists: 'replace' }, {
    name: 'Download big.iso',
    notes: ['A file named big.iso is already in that folder. Update downloads only the parts that differ and checks the whole file before it replaces yours. To keep it, choose another folder.'],
    buttons: ['Cancel', 'Update'],
  }],
  ['a file is there, compare', s.offer({ existing: 'file' }), { ifExists: 'compare' }, {
    name: 'Download big.iso',
    notes: ['A file named big.iso is already in that folder. Download first checks whether it is the same file; if it is, nothing is copied again. To keep it, choose another folder.'],
    buttons: ['Cancel', 'Download'],
  }],
  ['a file is there and is being compared', s.offer({ existing: 'file', clash, compare: 'checking', progress: 'Reading your copy: 40%' }), { ifExists: 'compare' }, {
    name: 'Download big.iso',
    notes: [
      'big.iso is already in that folder. Checking whether it is the same file, so the download can be skipped. Keep this file, or update it: only the parts that differ are downloaded.',
      'Reading your copy: 40%',
    ],
    buttons: ['Keep this file', 'Update'],
  }],
  ['Update pressed while comparing', s.offer({ existing: 'file', clash, compare: 'checking', starting: true }), { ifExists: 'compare' }, {
    name: 'Download big.iso',
    notes: ['big.iso is already in that folder. Checking whether it is the same file; the update starts once that is known, and only the parts that differ are downloaded…'],
    buttons: ['Keep this file', 'Starting… (disabled)'],
  }],
  ['a different file is there', s.offer({ existing: 'file', clash, compare: 'different' }), {}, {
    name: 'Download big.iso', notes: [`A different file named big.iso is already in that folder.${keepOrUpdate}`], buttons: ['Keep this file', 'Update'],
  }],
  ['the server has no checksum', s.offer({ existing: 'file', clash, compare: 'not-stored' }), {}, {
    name: 'Download big.iso',
    notes: [`The server does not have a checksum for its copy and is not set to create one, so Vantoro cannot tell whether the files are identical.${keepOrUpdate}`],
    buttons: ['Keep this file', 'Update'],
  }],
  ['comparison turned off, first time, start by', s.offer({
    existing: 'file', clash, compare: 'disabled', firstTime: true, ticket: s.ticket({ startBy: 1773165900 }),
  }), {}, {
    name: 'Download big.iso',
    notes: [
      'Start by 2:05 PM. Once started, it runs to the end however long it takes.',
      `This server has file comparison turned off, so Vantoro cannot tell whether the files are identical.${keepOrUpdate}`,
      'First time with this server. Only continue if you expected files from files.example.com.',
    ],
    buttons: ['Keep this file', 'Update'],
  }],
  ['an upload the core is starting', s.offer({ ticket: s.uploadTicket(), local: '/home/me/report.pdf', starting: true, firstTime: true }), {}, {
    name: 'Upload report.pdf',
    notes: ['Saved on the server as inbox/report.pdf', 'First time with this server. Only continue if you expected to send files to files.example.com.'],
    buttons: ['Cancel', 'Starting… (disabled)'],
  }],
];

test('single-file cards: notes by what is already there, and their buttons', async () => {
  for (const [name, offer, settings, want] of SINGLE) {
    const card = await drawOffer(offer, settings);
    assert.deepEqual(await summary(card), want, name);
  }
});

test('single-file cards: what, where and the Change buttons', async () => {
  let card = await drawOffer(s.offer({ ticket: s.ticket({ set: true, fileName: 'Photos', fileCount: 3 }), local: 'C:\\Users\\me\\Downloads' }));
  assert.equal(await card.locator('.tile .meta').first().textContent(), '3 files · 48.2 GB');
  // A set whose link announces no count shows none, not "0 files".
  // A link that names no file claims no name on the server, chosen file or not.
  for (const [ticket, local, meta] of [
    [s.ticket({ set: true, fileName: 'Photos' }), '/home/me/Downloads', '48.2 GB'],
    [nameless(), null, null],
    [nameless({ fileName: 'a.zip' }), '/home/me/a.zip', null],
  ]) {
    const tile = (await drawOffer(s.offer({ ticket, local }))).locator('.tile .meta');
    assert.equal(await tile.count() ? await tile.textContent() : null, meta, `${ticket.fileName} ${local}`);
  }
  card = await drawOffer(s.offer({ ticket: s.ticket({ set: true, fileName: 'Photos', fileCount: 3 }), local: 'C:\\Users\\me\\Downloads' }));
  assert.equal(await card.locator('.where .path').textContent(), 'C:\\Users\\me\\Downloads\\Photos');
  assert.equal(await card.getByRole('button', { name: 'Change' }).count(), 1);

  card = await drawOffer(s.offer({ ticket: s.uploadTicket({ size: 0 }), local: null }));
  assert.equal(await card.locator('.tile .meta').textContent(), 'Saved on the server as inbox/report.pdf');
  assert.deepEqual(await card.locator('.where').getByRole('button').allTextContents(), ['Choose the file to send']);

  card = await drawOffer(s.offer({ ticket: s.uploadTicket(), local: '/home/me/report.pdf' }));
  assert.equal(await card.locator('.where').textContent(), 'Sending/home/me/report.pdfChange');

  for (const offer of [s.offer({ continues: 3 }), s.offer({ ticket: s.uploadTicket(), local: '/x/report.pdf', continues: 3 })]) {
    card = await drawOffer(offer);
    assert.equal(await card.getByRole('button', { name: 'Change' }).count(), 0, 'a continued transfer keeps its place');
  }
});

test('folder upload cards: the drop zone, chosen items and the Upload button', async () => {
  let card = await drawOffer(s.offer({ ticket: s.folderTicket(), local: null }));
  assert.equal(await card.getAttribute('aria-label'), 'Upload to Projects › Reel 2');
  assert.equal(await card.locator('.crumbs').textContent(), 'ProjectsReel 2');
  assert.equal(await card.locator('.crumbs .here').textContent(), 'Reel 2');
  assert.deepEqual((await summary(card)).buttons, ['Cancel', 'Upload (disabled)']);
  assert.deepEqual(await card.locator('.dropzone').getByRole('button').allTextContents(), ['Choose files', 'Choose folder']);

  card = await drawOffer(s.offer({
    ticket: s.folderTicket({ startBy: 1773165900 }), local: null, continues: 9, firstTime: true, fileCount: 1204, total: 3.4e9,
    items: [s.item(), s.item({ path: '/home/me/notes.txt', name: 'notes.txt', folder: false, files: 1, size: 1200 })],
  }));
  assert.deepEqual(await summary(card), {
    name: 'Upload to Projects › Reel 2',
    notes: [
      'This sends what was chosen for the upload that stopped.',
      'Start by 2:05 PM. Once started, it runs to the end however long it takes.',
      'First time with this server. Only continue if you expected to send files to files.example.com.',
    ],
    buttons: ['Cancel', 'Upload 1,204 files'],
  });
  assert.equal(await card.locator('.picked-head').textContent(), '2 items · 1,204 files · 3.4 GBClear');
  const picked = card.getByRole('list', { name: 'Chosen to send' });
  assert.deepEqual(await picked.locator('.meta').allTextContents(), ['12 files · 3.4 GB', '1.2 kB']);
  assert.deepEqual(await picked.getByRole('button').evaluateAll((b) => b.map((n) => n.getAttribute('aria-label'))),
    ['Remove footage', 'Remove notes.txt']);

  card = await drawOffer(s.offer({ ticket: s.folderTicket({ rootName: '', remotePath: '/' }), local: null, items: [s.item()], fileCount: 1 }));
  assert.equal(await card.getAttribute('aria-label'), 'Upload to the top folder');
  assert.deepEqual((await summary(card)).buttons, ['Cancel', 'Upload 1 file']);
});

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

test('receive-portal cards: opening, ready, problems, starting and the branding they may use', async () => {
  const portal = (more = {}, offerMore = {}) => s.offer({
    ticket: s.uploadTicket({ host: 'drop.example.com' }), local: null, ...offerMore,
    receive: s.receive({ send: { name: 'Invoices', message: 'Send me the\ninvoices.', ownerName: 'Ada Lovelace' }, ...more }),
  });
  let card = await drawOffer(portal({ stage: 'opening', send: {} }));
  assert.equal(await card.getAttribute('aria-label'), 'Opening a link from drop.example.com');
  assert.equal(await card.getAttribute('aria-busy'), 'true');
  assert.equal(await card.locator('.opening').textContent(), 'Opening the link…');
  assert.deepEqual((await summary(card)).buttons, ['Cancel']);

  const items = { items: [s.item()], fileCount: 12, total: 3.4e9 };
  card = await drawOffer(portal({
    send: { name: 'Invoices', ownerName: '', senderEmail: 'me@example.com', senderName: 'Me', scanning: true, branding: { companyName: 'Acme' } },
  }, items));
  assert.equal(await card.getAttribute('aria-label'), 'Send files to Acme');
  assert.deepEqual(await card.locator('.facts li').allTextContents(), [
    'No limits on size or type.', 'Sending as Me (me@example.com)', 'Files are checked for viruses before they are delivered.',
  ]);
  assert.deepEqual((await summary(card)).buttons, ['Cancel', 'Send to Acme']);

  card = await drawOffer(portal({ send: { senderEmail: 'me@example.com', limits: 'Up to 2 GB, PDF only.' } }));
  assert.deepEqual(await card.locator('.facts li').allTextContents(), ['Up to 2 GB, PDF only.', 'Sending as me@example.com']);
  assert.deepEqual((await summary(card)).buttons, ['Cancel', 'Send to drop.example.com (disabled)'], 'nothing chosen');

  card = await drawOffer(portal({ problems: ['notes.exe is a type this link does not take.'] }, { ...items, firstTime: true }));
  assert.deepEqual(await card.getByRole('alert').allTextContents(), ['notes.exe is a type this link does not take.']);
  assert.equal(await card.getByRole('note').textContent(),
    'First time with this server. Only continue if you expected to send files to drop.example.com.');
  assert.deepEqual((await summary(card)).buttons, ['Cancel', 'Send to Ada Lovelace (disabled)']);

  card = await drawOffer(portal({ stage: 'starting' }, items));
  const start = card.locator('.actions button.primary');
  assert.equal(await start.textContent(), 'Checking…');
  assert.equal(await start.isDisabled(), true);
  assert.equal(await start.getAttribute('aria-busy'), 'true');

  // Branding: only data images and plain colours are used.
  const colourOf = (c) => c.evaluate((node) => getComputedStyle(node).borderTopColor);
  card = await drawOffer(portal({ send: { branding: { logo: 'https://evil.example/logo.png', accent: 'red' } } }));
  assert.equal(await card.locator('img').count(), 0);
  assert.equal(await card.locator('.offer-badge.upload').count(), 1);
  assert.equal(await colourOf(card), 'rgb(31, 79, 209)', 'the primary colour');
  assert.equal(await card.evaluate((node) => getComputedStyle(node).borderTopWidth), '3px');

  card = await drawOffer(portal({ send: { branding: { companyName: 'Acme', logo: PNG, accent: '#12AB34' } } }));
  assert.equal(await card.getByRole('img', { name: 'Acme' }).getAttribute('src'), PNG);
  assert.equal(await colourOf(card), 'rgb(18, 171, 52)');
  await p.page.emulateMedia({ colorScheme: 'dark' });
  card = await drawOffer(portal({ send: { branding: { companyName: 'Acme', logo: PNG, logoDark: `${PNG}#dark` } } }));
  assert.equal(await card.getByRole('img', { name: 'Acme' }).getAttribute('src'), `${PNG}#dark`);
  await p.page.emulateMedia({ colorScheme: 'light' });
});

test('each control calls its one command with its arguments', async () => {
  const download = s.offer({ id: 41 });
  const clashing = s.offer({ id: 42, existing: 'file', clash, compare: 'different' });
  const upload = s.offer({ id: 43, ticket: s.uploadTicket(), local: '/home/me/report.pdf' });
  const empty = s.offer({ id: 44, ticket: s.uploadTicket(), local: null });
  const folder = s.offer({ id: 45, ticket: s.folderTicket(), local: null });
  const chosen = s.offer({ id: 46, ticket: s.folderTicket(), local: null, items: [s.item({ path: '/home/me/a b' , name: 'a b' })], fileCount: 12 });
  const table = [
    [download, 'Cancel', 'dismiss', { offer: 41 }],
    [download, 'Download', 'start', { offer: 41 }],
    [download, 'Change', 'choose_folder', { offer: 41 }],
    [clashing, 'Keep this file', 'dismiss', { offer: 42 }],
    [clashing, 'Update', 'start', { offer: 42 }],
    [upload, 'Change', 'choose_file', { offer: 43 }],
    [empty, 'Choose the file to send', 'choose_file', { offer: 44 }],
    [folder, 'Choose files', 'choose_files', { offer: 45 }],
    [folder, 'Choose folder', 'choose_folders', { offer: 45 }],
    [chosen, 'Files', 'choose_files', { offer: 46 }],
    [chosen, 'Folder', 'choose_folders', { offer: 46 }],
    [chosen, 'Clear', 'clear_items', { offer: 46 }],
    [chosen, 'Remove a b', 'remove_item', { offer: 46, path: '/home/me/a b' }],
    [chosen, 'Upload 12 files', 'start', { offer: 46 }],
  ];
  for (const [offer, name, command, args] of table) {
    const card = await drawOffer(offer);
    await p.clearCalls();
    await card.getByRole('button', { name, exact: true }).click();
    assert.deepEqual((await p.calls()).map((c) => [c.command, c.args]), [[command, args]], `${name} on offer ${offer.id}`);
  }
});
