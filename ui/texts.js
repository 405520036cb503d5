// Every text the page shows, in one place. Templates carry {placeholders}
// that `fill` (plain text) or `fillHtml` (markup) replace. Typography is
// deliberate: U+2026 ellipsis, U+2014 dash, U+2192 arrow, U+00B7 middle
// dot, U+203A chevron, U+201C/U+201D quotes, U+2011 non-breaking hyphen
// and plain apostrophes where they stand.

// Texts that would name another maker's machine where they mean this
// computer, in the words this platform uses. The Connect tab uses them too.
export const THIS_MACHINE = Object.freeze({
  thisMachine: "this computer",
  myMachine: "My Computer",
  machine: "Computer",
});

export const TEXTS = Object.freeze({
  productName: "Zephlet",
  themeToggle: "Toggle theme",
  themeDarkSymbol: "☀️",
  themeLightSymbol: "🌙",

  folderOne: "folder",
  folderMany: "folders",

  // Welcome
  welcomeTitle: "Welcome to Zephlet",
  welcomeLead:
    "Turn this computer into a private file host. Share folders across every device on your network — local-only, or reachable from anywhere.",
  featurePrivateTitle: "Private by default",
  featurePrivateText: "Local network only, unless you turn on remote",
  featurePairTitle: "Any device pairs in seconds",
  featurePairText: "Phones, laptops, TVs — PIN or QR",
  getStarted: "Get started →",
  startHosting: "Start hosting {count} →",
  joinDevice: "Connect to another device",
  welcomeFoot:
    "Browse & play a folder from your iPhone, iPad or another computer — show a code, scan it in the Zephlet app.",
  startFailedTitle: "Could not start host",

  // First-folder setup
  stepMarker: "Step 2 of 2",
  setupTitle: "Choose a folder to share",
  setupLead: "Only this folder is shared. Nothing outside it can ever be reached.",
  noFolderSelected: "No folder selected",
  pickFolderHint: "Pick a folder to begin",
  readyToShare: "Ready to share",
  choose: "Choose…",
  hostNameLabel: "Host name",
  hostNamePlaceholder: THIS_MACHINE.myMachine,
  passwordLabel: "Password (optional)",
  passwordPlaceholder: "Leave blank to use the PIN only",
  reachLabel: "Who can reach it",
  scopeLocal: "On Wi-Fi only",
  scopeAnywhere: "Anywhere",
  readOnlyLabel: "Read-only for new devices",
  readOnlyHint: "Paired devices can browse & download, but not upload",
  back: "Back",
  startSharing: "Start sharing",
  starting: "Starting…",
  skipFolder: "Skip for now — just connect to other devices",

  // App shell
  sectionHost: "Host",
  navDashboard: "Dashboard",
  navShares: "Shares",
  navFiles: "Files",
  navConnect: "Connect",
  navDevices: "Devices",
  navActivity: "Activity",
  navSettings: "Settings",
  titleConnect: "Connect to devices",
  eyebrowViewer: "Zephlet · viewer",
  eyebrowHost: "Home Server · {hostName}",
  localNetwork: "Local network",
  notSharing: "Not sharing",
  scopeLocalRemote: "Local + Remote",
  scopeLocalOnly: "Local only",
  sharing: "Sharing",
  stop: "Stop",
  shareFolder: "Share a folder",
  viewerLine: "Viewer mode · connect to devices",
  shareFailedTitle: "Couldn't start sharing",

  // Pair banner
  wantsToPair: "{name} wants to pair",
  aDevice: "A device",
  approveHint: "Approve the code shown on its screen.",
  approve: "Approve",
  approving: "Approving…",
  deny: "Deny",
  approveFailedTitle: "Approve failed",
  requestGone: "That request is no longer waiting.",

  // Dashboard
  statDevices: "Connected devices",
  statLive: "live",
  statFolders: "Shared folders ›",
  statPairing: "Pairing",
  pairingProtected: "PIN / password",
  pairingOpen: "Open",
  addTrustedDevice: "Add a trusted device",
  qrFallback: "QR",
  thisDevice: "This device",
  thisComputer: "This computer",
  masterPin: "Master PIN",
  noPin: "No PIN (pairing off)",
  scanHint: "Scan to pair your own device. To share one folder with someone, use its QR in {shares}.",
  shareAccess: "Share access",
  localNetworkRow: "Local network",
  badgeOn: "ON",
  localNetworkText: "Every folder is reachable on your Wi-Fi",
  alwaysOn: "Always on",
  remoteAccess: "Remote access",
  badgeOnline: "ONLINE",
  badgeSetup: "SETUP",
  badgeOff: "OFF",
  remoteOnlineText: "Anywhere folders reachable via secure tunnel",
  remoteSetupText: "Finishing the secure tunnel…",
  remoteOffText: "Mark a folder “Anywhere” in Shares to reach it from outside",
  remoteLink: "Remote link",
  secureTunnel: "🛡 Secure tunnel — same PIN/password required. Local folders are never exposed here.",
  settingUpTunnel: "Setting up the secure tunnel…",
  hostOnline: "Host online",
  sharingOn: "Sharing {count} on {network}.",
  yourNetwork: "your network",
  foldersCard: "Folders",
  manage: "Manage",
  pillAnywhere: "Anywhere",
  pillLocal: "Local",
  noFolders: "No folders",

  // Devices
  connectedTo: "Connected to",
  hostFallback: "Host",
  pillConnected: "Connected",
  pillSaved: "Saved",
  trustedDevices: "Trusted devices",
  deviceFallback: "Device",
  pairedLine: "{share} · paired {time}",
  noShareName: "—",
  pillReadOnly: "Read-only",
  pillFullAccess: "Full access",
  noDevices: `No devices have paired with ${THIS_MACHINE.thisMachine} yet.`,
  noDevicesHint: "Open Zephlet on a phone, add this host, and enter the PIN.",

  // Activity
  activityLog: "Activity log",
  verbPaired: "paired",
  verbDownloaded: "downloaded",
  verbUploaded: "uploaded",
  noActivity: "No activity yet.",
  noActivityHint: "Pairings, downloads, and uploads will appear here.",

  // Relative times
  justNow: "just now",
  minutesAgo: "{n}m ago",
  hoursAgo: "{n}h ago",
  daysAgo: "{n}d ago",

  // Settings
  cardHost: "Host",
  deviceName: "Device name",
  edit: "Edit",
  wifiNetwork: "Wi‑Fi network",
  wiredUnknown: "Wired / unknown",
  foldersShared: "Folders shared",
  on: "On",
  off: "Off",
  cardAdvanced: "Advanced",
  developerMode: "Developer mode",
  developerModeHint: "Show network diagnostics — IP addresses, ports, and links",
  localAddress: "Local address",
  port: "Port",
  relayLink: "Relay link",
  network: "Network",
  cardEverywhere: "Get Zephlet everywhere",
  everyScreen: "On every screen",
  everyScreenText: "Also on Apple TV, iPhone & iPad — all free. Share here, open your files on the big screen.",
  getApps: "Get the apps",
  cardLegal: "About & legal",
  privacyPolicy: "Privacy Policy",
  privacyText: "How Zephlet handles your data.",
  termsOfUse: "Terms of Use (EULA)",
  termsText: "The agreement under which you may use Zephlet.",
  open: "Open",
  cardHowTo: "How to use",
  howShareTitle: "Share a folder",
  howShareText: "Drop a folder on the welcome screen, or add one in Shares.",
  howOpenTitle: "Open Zephlet on another device",
  howOpenText: "Use your Apple TV, phone, or another computer on the same Wi-Fi.",
  howBrowseTitle: "Connect & browse",
  howBrowseText: "Pick this computer in the list (or enter the PIN) and start browsing.",
  stopSharing: "Stop sharing",

  // Device-name modal
  deviceNameText: `How ${THIS_MACHINE.thisMachine} appears to other devices on your network.`,
  deviceNamePlaceholder: THIS_MACHINE.myMachine,
  cancel: "Cancel",
  save: "Save",
  renameFailedTitle: "Couldn't rename",

  // Rating prompt
  rateStar: "⭐️",
  rateTitle: "Enjoying Zephlet?",
  rateText: "A quick rating helps other people discover it — it only takes a moment.",
  rateNoThanks: "No thanks",
  rateLater: "Maybe later",
  rate: "Rate",

  // Missing-folders modal
  missingTitle: "Some folders are missing",
  missingText:
    "These shared folders no longer exist on disk, so they're not being shared. Remove them, or reconnect the drive and restart hosting.",
  remove: "Remove",
  done: "Done",
  removeFailedTitle: "Couldn't remove folder",

  // Tabs that arrive later show their empty states
  filesEmpty: "No folders shared yet.",
  sharesEmpty: "No folders yet — click “Add folder”.",
  connectEmpty: "No connected devices yet — connect a phone by scanning a code, or another Mac/PC directly.",

  // Desktop notifications
  alertDeviceRemoved: "Device removed",
  alertDeviceRemovedBody: `{name} is no longer paired with ${THIS_MACHINE.thisMachine}.`,
  alertRemoteOnline: "Remote access online",
  alertRemoteOnlineBody: "Your Anywhere folders are reachable from outside your network.",
  alertRemoteOffline: "Remote access offline",
  alertRemoteOfflineBody: "The secure relay link dropped. Reconnecting…",
  alertNetworkChanged: "Network changed",
  alertNetworkChangedBody: "Now on “{ssid}”. Reconnecting your shares…",
  alertOnline: "Network reconnected",
  alertOnlineBody: "Back online. Restoring your shares…",
  alertOffline: "Network lost",
  alertOfflineBody: "You went offline. Shares will reconnect automatically.",
});

// Replaces each {key} of a template with values[key] as plain text.
export function fill(template, values = {}) {
  return template.replace(/\{(\w+)\}/g, (whole, key) => (key in values ? String(values[key]) : whole));
}
