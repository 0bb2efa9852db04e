// Draws the product logo (512×512 RGBA) into public/logo.png: a rounded cyan tile with a white
// arrow coming down onto a base line. Shapes are distance fields, so edges come out smooth.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const SIZE = 512;

const crc_table = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crc_table[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function encode_png(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0; // no filter
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Signed distances (negative inside).
const rounded_box = (px, py, cx, cy, hw, hh, r) => {
  const qx = Math.abs(px - cx) - hw + r, qy = Math.abs(py - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};
const segment = (px, py, ax, ay, bx, by, r) => {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - ax - t * dx, py - ay - t * dy) - r;
};
const cover = (d) => Math.max(0, Math.min(1, 0.5 - d));
const mix = (a, b, t) => a + (b - a) * t;

const rgba = Buffer.alloc(SIZE * SIZE * 4);
const top = [0x44, 0xc6, 0xe6], bottom = [0x0e, 0x9f, 0xc0];
for (let y = 0; y < SIZE; y++) {
  for (let x = 0; x < SIZE; x++) {
    const px = x + 0.5, py = y + 0.5;
    const tile = cover(rounded_box(px, py, 256, 256, 240, 240, 112));
    const t = (px + py) / (2 * SIZE);
    let r = mix(top[0], bottom[0], t), g = mix(top[1], bottom[1], t), b = mix(top[2], bottom[2], t);
    // a soft light in the upper left
    const glow = Math.max(0, 1 - Math.hypot(px - 150, py - 120) / 330) * 0.18;
    r = mix(r, 255, glow); g = mix(g, 255, glow); b = mix(b, 255, glow);
    const stroke = 34;
    const arrow = Math.min(
      segment(px, py, 256, 112, 256, 318, stroke),
      segment(px, py, 168, 236, 256, 324, stroke),
      segment(px, py, 344, 236, 256, 324, stroke),
      segment(px, py, 150, 398, 362, 398, stroke),
    );
    const mark = cover(arrow);
    const i = (y * SIZE + x) * 4;
    rgba[i] = Math.round(mix(r, 255, mark));
    rgba[i + 1] = Math.round(mix(g, 255, mark));
    rgba[i + 2] = Math.round(mix(b, 255, mark));
    rgba[i + 3] = Math.round(tile * 255);
  }
}

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "public", "logo.png");
writeFileSync(out, encode_png(SIZE, SIZE, rgba));
console.log(`wrote ${out}`);
