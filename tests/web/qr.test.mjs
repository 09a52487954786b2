// The pairing code's QR picture: every size the encoder makes reads back as its text with a real
// decoder (zbarimg, from zbar-tools), and the mask penalty counts what the standard counts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { qrModules, penalty } from "../../dist/assets/lib/qr.js";

// The picture as a grey-scale PGM image, 4 pixels a module, with the 4-module quiet zone.
function pgm(modules) {
  const scale = 4, quiet = 4, side = (modules.length + 2 * quiet) * scale;
  const pixels = Buffer.alloc(side * side, 255);
  modules.forEach((row, y) => row.forEach((dark, x) => {
    if (!dark) return;
    for (let dy = 0; dy < scale; dy++)
      pixels.fill(0, ((y + quiet) * scale + dy) * side + (x + quiet) * scale, ((y + quiet) * scale + dy) * side + (x + quiet + 1) * scale);
  }));
  return Buffer.concat([Buffer.from(`P5\n${side} ${side}\n255\n`), pixels]);
}

test("QR pictures of links from version 1 to 10 read back as their text", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qr-"));
  try {
    const texts = ["https://a.io/x", "http://127.0.0.1:18080/app/devices?pair=ABCD-2345",
      "https://quvo.example/app/devices?pair=WXYZ-6789&from=desktop-app-banner", "é€😀 ".repeat(12)];
    for (let length = 60; length <= 210; length += 25) texts.push(`https://example.com/${"p".repeat(length - 20)}`);
    const sizes = new Set();
    for (const text of texts) {
      const modules = qrModules(text);
      assert.ok(modules, text);
      sizes.add(modules.length);
      const file = path.join(dir, `${sizes.size}.pgm`);
      fs.writeFileSync(file, pgm(modules));
      const read = execFileSync("zbarimg", ["--raw", "-q", "-Sdisable", "-Sqrcode.enable", file], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
      assert.equal(read.replace(/\n$/, ""), text, `version ${(modules.length - 17) / 4}`);
    }
    assert.ok(sizes.has(21) && sizes.has(57), `versions 1 and 10 both made: ${[...sizes]}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.equal(qrModules("x".repeat(214)), null, "longer than version 10 holds");
});

test("mask penalty: runs, blocks, finder-like patterns and the dark share", () => {
  const light = Array.from({ length: 11 }, () => new Array(11).fill(false));
  // 22 lines of 11: each a run of 11 (3 + 6), 100 2x2 blocks, 100 % light (10 x 10).
  assert.equal(penalty(light), 22 * 9 + 100 * 3 + 100);
  const striped = Array.from({ length: 11 }, (_, y) => Array.from({ length: 11 }, (_, x) => (x + y) % 2 === 0));
  assert.equal(penalty(striped), 0);
});
