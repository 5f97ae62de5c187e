// Pictures from the program (project files, data URLs of image canvases, generated results)
// become blob: addresses made from their bytes, and only when the bytes are one of the
// picture types the page shows: the type a record declares is checked against the leading
// bytes, so a file that claims to be a picture but is markup never reaches an <img>.
// Addresses are released when their owner lets them go (a Set of them, see release()).

// The types shown, with the leading bytes that tell them.
const signatures = [
  { mime: "image/png", test: (b) => b.length >= 8 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47 && b[4] === 0x0d && b[5] === 0x0a && b[6] === 0x1a && b[7] === 0x0a },
  { mime: "image/jpeg", test: (b) => b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff },
  { mime: "image/gif", test: (b) => b.length >= 6 && b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46 && b[3] === 0x38 && (b[4] === 0x37 || b[4] === 0x39) && b[5] === 0x61 },
  {
    mime: "image/webp",
    test: (b) => b.length >= 12 && b[0] === 0x52 && b[1] === 0x49 && b[2] === 0x46 && b[3] === 0x46 && b[8] === 0x57 && b[9] === 0x45 && b[10] === 0x42 && b[11] === 0x50,
  },
  { mime: "image/bmp", test: (b) => b.length >= 2 && b[0] === 0x42 && b[1] === 0x4d },
];

// The picture type told by the leading bytes, or "".
export function sniffImageType(bytes) {
  for (const s of signatures) if (s.test(bytes)) return s.mime;
  return "";
}

function normalizeMime(mime) {
  const m = String(mime || "").split(";")[0].trim().toLowerCase();
  return m === "image/jpg" ? "image/jpeg" : m;
}

// Bytes of standard or URL-safe base64 (padding optional); null when it is not base64.
export function base64Bytes(text) {
  try {
    const clean = String(text || "").replace(/\s+/g, "").replace(/-/g, "+").replace(/_/g, "/");
    const padded = clean + "===".slice((clean.length + 3) % 4);
    const raw = atob(padded);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  } catch (_) {
    return null;
  }
}

export function bytesBase64(bytes) {
  let raw = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) raw += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(raw);
}

// { mime, bytes } of a picture: the declared type must agree with the bytes (a blank type
// takes what the bytes tell). null for anything else.
export function checkedImage(bytes, declaredMime) {
  if (!bytes || bytes.length === 0) return null;
  const sniffed = sniffImageType(bytes);
  if (!sniffed) return null;
  const declared = normalizeMime(declaredMime);
  if (declared && declared !== "application/octet-stream" && declared !== sniffed) return null;
  return { mime: sniffed, bytes };
}

// The parts of a base64 data URL ("data:<type>;base64,<data>"); null for any other text.
export function parseDataURL(text) {
  const m = /^data:([^;,]*)((?:;[^;,]*)*),(.*)$/s.exec(String(text || ""));
  if (!m || !/;base64/i.test(m[2])) return null;
  const bytes = base64Bytes(m[3]);
  return bytes ? { mime: normalizeMime(m[1]), bytes } : null;
}

// A blob: address for checked picture bytes, remembered in `owned` (a Set) for release; ""
// when the bytes are no picture the page shows.
export function imageURL(bytes, declaredMime, owned) {
  const image = checkedImage(bytes, declaredMime);
  if (!image) return "";
  const url = URL.createObjectURL(new Blob([image.bytes], { type: image.mime }));
  if (owned) owned.add(url);
  return url;
}

// The same for a data URL, and for a payload of CanvasReadProjectBinaryFile.
export function dataURLImageURL(text, owned) {
  const parsed = parseDataURL(text);
  return parsed ? imageURL(parsed.bytes, parsed.mime, owned) : "";
}

export function payloadImageURL(payload, owned) {
  if (!payload) return "";
  return imageURL(base64Bytes(payload.base64), payload.mimeType, owned);
}

// A data URL of checked picture bytes (what the program's save operations take); "" when
// they are no picture.
export function imageDataURL(bytes, declaredMime) {
  const image = checkedImage(bytes, declaredMime);
  return image ? "data:" + image.mime + ";base64," + bytesBase64(image.bytes) : "";
}

// Lets every address of the set go.
export function release(owned) {
  for (const url of owned) URL.revokeObjectURL(url);
  owned.clear();
}
