// Shared page state. Every script of the dashboard runs in one global scope, in a fixed load
// order; this file comes first so the others can read and write these bindings freely.
'use strict';

// Live chart samples {cpu, mem, ts}, oldest first.
let history = [];
const MAX_HISTORY = 60;

let currentSnap = null;     // last SystemSnapshot
let currentPorts = [];      // last listening-port list
let currentRecs = null;     // last recommendations reply
let currentPatterns = null; // last learned-patterns reply

// Process table
let grouped = true;
const expandedGroups = new Set();
let searchQuery = '';
let sortField = 'cpu';
let sortDir = 'desc';
let currentPage = 0;
const PAGE_SIZE = 50;

// Mode: "live" or one of the day ranges
let currentMode = 'live';
let pollTimer = null;
let histData = null;

// Process modal: the explanation cache lives for the page's life; only one request is in flight.
const explainCache = new Map();
let pendingExplain = null; // {name, controller}

// One-line descriptions, persisted under "kv-proc-desc" so a reload does not ask again.
let processDescriptions = Object.create(null);
let descriptionQueue = [];
let descQueueTimer = null;
// When each name was last asked for; a name the server could not describe waits a minute.
const descLookedUpAt = new Map();
const DESC_RETRY_MS = 60000;
const DESC_STORAGE_KEY = 'kv-proc-desc';
const DESC_DEBOUNCE_MS = 2000;

let lastRecVersion = 0;

// Polling throttles: only the snapshot is asked for on every 3-second tick.
const POLL_MS = 3000;
const PORTS_POLL_MS = 15000;
const RECS_POLL_MS = 60000;
const SCORE_POLL_MS = 5000;
const MEETING_MODE_POLL_MS = 30000;
let lastPortsFetch = 0;
let lastRecsFetch = 0;
let lastScoreLoad = 0;
let lastMeetingModeLoad = 0;

const CHART_COLORS = ['#007AFF', '#34C759', '#FF9500', '#AF52DE', '#FF3B30'];
const CHART_COLORS_ALPHA = [
  'rgba(0,122,255,0.15)',
  'rgba(52,199,89,0.15)',
  'rgba(255,149,0,0.15)',
  'rgba(175,82,222,0.15)',
  'rgba(255,59,48,0.15)',
];

// Accent colours for marks (bars, rings, lines), the same in both themes, and their readable
// variants for text, which the stylesheet sets per theme.
const COLOR = {
  blue: 'var(--blue)',
  green: 'var(--green)',
  orange: 'var(--orange)',
  red: 'var(--red)',
  purple: 'var(--purple)',
  teal: 'var(--teal)',
};
const TEXT_COLOR = {
  blue: 'var(--blue-text)',
  green: 'var(--green-text)',
  orange: 'var(--orange-text)',
  red: 'var(--red-text)',
  purple: 'var(--purple-text)',
};

// Width of one history point per range, in seconds: points further apart than two of these
// have no data between them (the machine slept or the server was stopped).
const BUCKET_SECONDS = { live: 3, '1d': 60, '3d': 180, '7d': 300, '14d': 900, '30d': 1800 };

// Connection to the server: polls that failed in a row, and when the page last heard from it.
let failedPolls = 0;
const RECONNECT_AFTER = 2;

// The live tab each poll draws; the others are drawn when they are shown.
let currentTab = 'overview';
const HEALTH_POLL_MS = 30000;
let lastHealthLoad = 0;
