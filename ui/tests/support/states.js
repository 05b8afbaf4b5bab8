// Small snapshots for the page's tests, built with exactly the keys the core
// writes: every record carries all of its keys, with the core's defaults, and
// a test changes only what it is about. They stand in for states recorded from
// the running core; once the core can be driven through the shell's command
// table, recorded snapshots replace these builders and tests pick them by
// content.

const clone = (v) => structuredClone(v);

// The core leaves "webPort" out when it is 0 or 443, and a job's "again"
// when it has none.
export function ticket(more = {}) {
  return {
    host: 'files.example.com',
    direction: 'download',
    remotePath: 'releases/big.iso',
    fileName: 'big.iso',
    rootName: '',
    size: 48_200_000_000,
    startBy: 0,
    fileCount: 0,
    resumeHours: 0,
    folder: false,
    set: false,
    ...more,
  };
}

export const uploadTicket = (more = {}) =>
  ticket({ direction: 'upload', remotePath: 'inbox/report.pdf', fileName: 'report.pdf', size: 2_400_000, ...more });

export const folderTicket = (more = {}) =>
  ticket({ direction: 'upload', folder: true, rootName: 'Projects', remotePath: 'Reel 2', fileName: '', size: 0, ...more });

export function branding(more = {}) {
  return { companyName: '', accent: '', logo: '', logoDark: '', ...more };
}

export function sendInfo(more = {}) {
  return {
    submissionId: '',
    name: '',
    message: '',
    ownerName: '',
    branding: branding(more.branding),
    showBadge: false,
    senderEmail: '',
    senderName: '',
    maxBytesPerSubmission: null,
    maxFiles: null,
    allowedTypes: [],
    roomLeft: null,
    expiresAt: null,
    limits: '',
    scanning: false,
    ...more,
    ...(more.branding ? { branding: branding(more.branding) } : {}),
  };
}

export function receiptFile(more = {}) {
  return { path: '', bytes: 0, checksum: '', scanResult: null, ...more };
}

export function receipt(more = {}) {
  return { submissionId: '', files: [], bytes: 0, scanState: '', emailedTo: null, ...more };
}

export function receive(more = {}) {
  return {
    send: sendInfo(more.send ?? {}),
    stage: 'ready',
    problems: [],
    receipt: null,
    origin: 'https://files.example.com',
    ...more,
    ...(more.send ? { send: sendInfo(more.send) } : {}),
  };
}

export function clash(more = {}) {
  return {
    path: 'big.iso',
    localBytes: 48_200_000_000,
    localModified: null,
    remoteBytes: null,
    remoteModified: null,
    checksumUnavailable: null,
    ...more,
  };
}

export function step(kind, done = 0, total = 0) {
  return { kind, done, total };
}

export function job(more = {}) {
  return {
    id: 1,
    ticket: ticket(),
    state: 'running',
    message: null,
    details: '',
    finishedAt: null,
    local: '/home/me/Downloads',
    items: [],
    lanes: 0,
    lanesPending: false,
    waitingForLink: false,
    firstDone: false,
    needsNewLink: false,
    keep: [],
    replace: [],
    later: [],
    clashes: [],
    blockedBy: '',
    receive: null,
    done: 0,
    rateBps: 0,
    phase: '',
    step: null,
    verified: false,
    reused: 0,
    startedAt: 1_767_000_000,
    files: [],
    fileCount: 0,
    leadBytes: 0,
    same: [],
    notAllowed: [],
    comparing: false,
    resumableHere: false,
    retryAt: '',
    route: '',
    checking: false,
    httpsBeside: 0,
    lanesRunning: 0,
    lanesFrom: '',
    lanesWhy: '',
    carriedBps: 0,
    movedSecs: 0,
    movedBytes: 0,
    ...clone(more),
  };
}

export function item(more = {}) {
  return { path: '/home/me/footage', name: 'footage', folder: true, files: 12, size: 3_400_000_000, ...more };
}

export function offer(more = {}) {
  return {
    id: 1,
    ticket: ticket(),
    receive: null,
    local: '/home/me/Downloads',
    items: [],
    fileCount: 0,
    total: 0,
    continues: null,
    firstTime: false,
    resuming: false,
    starting: false,
    existing: null,
    clash: null,
    compare: null,
    progress: null,
    ...clone(more),
  };
}

export function settings(more = {}) {
  return {
    downloadDir: '/home/me/Downloads',
    speedLimitMbps: 0,
    lanes: 0,
    laneRule: { most: 16, newPath: 4, streams: 8, bitsPerLane: 3_000_000_000 },
    transport: 'auto',
    rememberServers: true,
    servers: [],
    ifExists: 'ask',
    startMode: 'queue',
    parallel: 1,
    betaUpdates: false,
    welcomed: true,
    trusted: [],
    ...more,
  };
}

export function snapshot(more = {}) {
  return {
    jobs: [],
    offers: [],
    settings: settings(more.settings ?? {}),
    notice: '',
    update: '',
    ...clone(more),
    ...(more.settings ? { settings: settings(more.settings) } : {}),
  };
}

/** Markup-looking text as a server might serve it. */
export const MARKUP = '<img src=x onerror=alert(1)>';
