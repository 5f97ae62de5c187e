// Stand-in renderer: the calls of the render bridge and the installer, making real media with
// ffmpeg (FFMPEG_PATH, else ffmpeg on the PATH): a few 320x180 frames of a test pattern in the
// codec's container, a tone for the audio codecs, one PNG or JPEG frame for a still.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const maxFrames = 8;

exports.makeCancelSignal = function makeCancelSignal() {
  const listeners = [];
  let cancelled = false;
  return {
    cancelSignal: (listener) => (cancelled ? listener() : listeners.push(listener)),
    cancel: () => {
      if (cancelled) return;
      cancelled = true;
      for (const listener of listeners.splice(0)) listener();
    },
  };
};

// Records a small launcher of the system's Chromium in the working folder (the installer's
// browser step when no Chromium is found).
exports.ensureBrowser = async function ensureBrowser() {
  const file = path.join(process.cwd(), 'browser', 'chrome');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, '#!/bin/sh\nexec chromium "$@"\n', { mode: 0o755 });
  return { path: file, type: 'local-browser' };
};

function readBundle(serveUrl) {
  return JSON.parse(fs.readFileSync(path.join(serveUrl, 'bundle.json'), 'utf8'));
}

exports.getCompositions = async function getCompositions(serveUrl) {
  return readBundle(serveUrl).compositions;
};

exports.selectComposition = async function selectComposition({ serveUrl, id }) {
  const found = readBundle(serveUrl).compositions.find((c) => c.id === id);
  if (!found) throw new Error(`Could not find composition with ID ${id}`);
  return found;
};

const videoCodecs = {
  h264: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-f', 'mp4'],
  h265: ['-c:v', 'libx265', '-pix_fmt', 'yuv420p', '-tag:v', 'hvc1', '-f', 'mp4'],
  vp8: ['-c:v', 'libvpx', '-f', 'webm'],
  vp9: ['-c:v', 'libvpx-vp9', '-f', 'webm'],
  gif: ['-f', 'gif'],
  prores: ['-c:v', 'prores_ks', '-f', 'mov'],
};
const audioCodecs = {
  mp3: ['-c:a', 'libmp3lame', '-f', 'mp3'],
  wav: ['-c:a', 'pcm_s16le', '-f', 'wav'],
  aac: ['-c:a', 'aac', '-f', 'adts'],
};

// Runs ffmpeg; resolves when it ends well, rejects when it fails or the render is cancelled.
function ffmpeg(args, { total, onProgress, cancelSignal, what }) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.FFMPEG_PATH || 'ffmpeg', ['-hide_banner', '-nostats', '-y', '-progress', 'pipe:1', ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const markers = process.env.REMOTION_STANDIN_MARKERS;
    if (markers) fs.writeFileSync(path.join(markers, `ffmpeg-${child.pid}.json`), JSON.stringify({ pid: child.pid, args }));
    let cancelled = false;
    if (cancelSignal) {
      cancelSignal(() => {
        cancelled = true;
        child.kill('SIGKILL');
      });
    }
    let errors = '';
    child.stderr.on('data', (d) => (errors = (errors + d).slice(-4000)));
    let pending = '';
    child.stdout.on('data', (d) => {
      pending += d;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        const m = /^frame=(\d+)/.exec(line);
        if (m && onProgress && total > 0) onProgress({ progress: Math.min(1, Number(m[1]) / total) });
      }
    });
    child.on('error', reject);
    child.on('close', (code) => {
      if (cancelled) reject(new Error(`${what}() got cancelled`));
      else if (code === 0) resolve();
      else reject(new Error(`ffmpeg exited with ${code}: ${errors.trim()}`));
    });
  });
}

// The real renderer's rule for the output's name: the container comes from the extension,
// which must fit the codec and its default audio codec.
const outputExtensions = {
  h264: ['aac', ['mp4', 'mkv', 'mov']],
  h265: ['aac', ['mp4', 'mkv', 'hevc']],
  vp8: ['opus', ['webm']],
  vp9: ['opus', ['webm']],
  prores: ['aac', ['mov', 'mkv', 'mxf']],
  mp3: ['mp3', ['mp3']],
  wav: ['pcm-16', ['wav']],
  aac: ['aac', ['aac', '3gp', 'm4a', 'm4b', 'mpg', 'mpeg']],
};

function validateOutputFilename(codec, outputLocation) {
  const extension = path.extname(outputLocation).slice(1);
  if (codec === 'gif') {
    if (extension !== 'gif') throw new TypeError('When using the gif codec, the output filename must end in .gif.');
    return;
  }
  const rule = outputExtensions[codec];
  if (rule && !rule[1].includes(extension)) {
    throw new TypeError(
      `When using the ${codec} codec with the ${rule[0]} audio codec, the output filename must end in one of the following: ${rule[1].join(', ')}.`,
    );
  }
}

exports.renderMedia = async function renderMedia({ composition, codec, outputLocation, inputProps, onProgress, cancelSignal }) {
  validateOutputFilename(codec, outputLocation);
  const hold = Boolean(inputProps && inputProps.standInHold);
  const frames = Math.max(1, Math.min(composition.durationInFrames || 1, maxFrames));
  const fps = composition.fps || 30;
  let args;
  if (audioCodecs[codec]) {
    const seconds = hold ? 86400 : frames / fps;
    args = [...(hold ? ['-re'] : []), '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, ...audioCodecs[codec], outputLocation];
  } else if (videoCodecs[codec]) {
    args = [...(hold ? ['-re'] : []), '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=${fps}`,
      ...(hold ? [] : ['-frames:v', String(frames)]), ...videoCodecs[codec], outputLocation];
  } else {
    throw new Error(`stand-in renderer: unknown codec ${codec}`);
  }
  await ffmpeg(args, { total: frames, onProgress, cancelSignal, what: 'renderMedia' });
  if (onProgress) onProgress({ progress: 1 });
  return { slowestFrames: [] };
};

exports.renderStill = async function renderStill({ composition, output, imageFormat, frame, cancelSignal }) {
  const fps = composition.fps || 30;
  const format = imageFormat === 'jpeg' ? ['-c:v', 'mjpeg', '-pix_fmt', 'yuvj420p', '-update', '1', '-f', 'image2'] : ['-c:v', 'png', '-update', '1', '-f', 'image2'];
  const args = ['-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=${fps}`, '-vf', `select=eq(n\\,${frame || 0})`,
    '-frames:v', '1', ...format, output];
  await ffmpeg(args, { total: 1, cancelSignal, what: 'renderStill' });
  return { buffer: null };
};
