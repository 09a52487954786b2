// Files between the page and the disk: picked files read back within 64 MiB each, saves of up to
// 1 GiB to a place the user chose.
import { hostCall } from "../host/calls.js";

export const LARGEST_PICK = 64 * 1024 * 1024;
export const LARGEST_SAVE = 1024 * 1024 * 1024;
export const SAVE_TOO_LARGE = "That file is too large to save from here (limit 1 GB).";

export const ACCEPT_IMAGES = ["image/*"];
export const ACCEPT_ANY = [];
export const ACCEPT_SCREENSHOT = ["image/png", "image/jpeg"];

function asBytes(answer) {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer);
  throw new Error("The file could not be read.");
}

// Asks for files, then reads each one in the order given; one file over the limit fails the whole
// pick. Answers [{ name, mime, size, bytes }] (empty when the user picked nothing).
export const tooLargeToPick = (name) => `“${name}” is larger than 64 MB.`;

// The last part of a path, the name the user gave a saved file.
export function fileName(path) {
  return String(path).split("/").filter(Boolean).at(-1) ?? String(path);
}

export async function pickFiles(bridge, accept) {
  const picked = await hostCall(bridge, "pick_files", { accept, multiple: true });
  const files = [];
  for (const meta of Array.isArray(picked) ? picked : []) {
    if (meta.size > LARGEST_PICK) throw new Error(tooLargeToPick(meta.name));
    const bytes = asBytes(await hostCall(bridge, "read_picked", { path: meta.path }));
    files.push({ name: meta.name, mime: meta.mime, size: meta.size, bytes });
  }
  return files;
}

// Saves bytes under a name the user may change. Answers the path it was saved to, or null when the
// user cancelled.
export async function saveFile(bridge, name, bytes) {
  const size = bytes.byteLength ?? bytes.size ?? 0;
  if (size > LARGEST_SAVE) throw new Error(SAVE_TOO_LARGE);
  const path = await hostCall(bridge, "save_file_target", { name: name || "file" });
  if (typeof path !== "string") return null;
  await hostCall(bridge, "save_file", bytes, { "x-save-path": encodeURIComponent(path) });
  return path;
}
