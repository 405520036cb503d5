// Pure helpers of the Files tab: preview kinds by extension and the
// share-relative paths the file commands take ("/" is the share's root).

const KIND_EXTENSIONS = {
  image: ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "avif", "ico"],
  video: ["mp4", "mov", "m4v", "webm", "ogv", "mkv"],
  audio: ["mp3", "m4a", "aac", "wav", "flac", "ogg", "oga", "opus"],
  pdf: ["pdf"],
  markdown: ["md", "markdown", "mdown", "mkd"],
  text: ["txt", "log", "json", "csv", "yaml", "yml", "xml", "ini", "conf", "js", "ts", "css", "html", "rs", "dart", "py", "sh", "toml", "rtf"],
};

// Extension -> kind. No prototype, so a file named "x.constructor" finds
// nothing here.
export const PREVIEW_KIND = Object.freeze(
  Object.assign(
    Object.create(null),
    Object.fromEntries(Object.entries(KIND_EXTENSIONS).flatMap(([kind, exts]) => exts.map((ext) => [ext, kind]))),
  ),
);

// The text after the last "." lower-cased; a name without "." is taken whole.
export function extensionOf(name) {
  const text = String(name ?? "");
  return text.slice(text.lastIndexOf(".") + 1).toLowerCase();
}

export function previewKind(name) {
  return PREVIEW_KIND[extensionOf(name)] ?? "other";
}

export const isPlayable = (kind) => kind === "video" || kind === "audio";

// The path of an entry of folder `cwd`.
export function childPath(cwd, name) {
  return cwd === "/" ? `/${name}` : `${cwd}/${name}`;
}

// The folder above `cwd`: its last segment and any trailing "/" dropped,
// "/" when nothing is left.
export function parentPath(cwd) {
  const trimmed = String(cwd ?? "").replace(/\/+$/, "");
  const parent = trimmed.slice(0, trimmed.lastIndexOf("/")).replace(/\/+$/, "");
  return parent === "" ? "/" : parent;
}

// The entries whose lower-cased name contains the lower-cased filter text.
export function filterEntries(items, text) {
  const needle = String(text ?? "").toLowerCase();
  return (items ?? []).filter((item) => String(item.name ?? "").toLowerCase().includes(needle));
}

// The date part of a listing's modification time, or "" without one.
export function modifiedDate(modifiedAt) {
  return typeof modifiedAt === "string" ? modifiedAt.slice(0, 10) : "";
}
