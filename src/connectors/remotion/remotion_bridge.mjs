// Quarnel's render bridge: one process lists a project's compositions or renders one of them
// with the runtime's Remotion packages. Started with the managed Node and one argument, the
// path of a JSON input file; writes one JSON object per line on standard output ("progress",
// "result" or "error") and exits 0 on success, 1 after an error line, 2 without an input.
import { readFile } from 'node:fs/promises';

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function progress(value, stage) {
  emit({ type: 'progress', progress: value, stage });
}

function moduleDirectories() {
  return [process.env.REMOTION_NODE_MODULES || '', process.env.REMOTION_EXTRA_NODE_MODULES || ''].filter(
    (dir) => dir !== '',
  );
}

function bundlingProgress(value) {
  let p = Number(value);
  if (!Number.isFinite(p)) p = 0;
  if (p > 1) p /= 100;
  return Math.min(0.25, p * 0.25);
}

async function main() {
  const inputPath = process.argv[2];
  if (!inputPath) {
    emit({ type: 'error', error: 'missing bridge input' });
    process.exit(2);
  }
  const input = JSON.parse(await readFile(inputPath, 'utf8'));
  const inputProps =
    input.inputProps !== null && typeof input.inputProps === 'object' && !Array.isArray(input.inputProps)
      ? input.inputProps
      : {};
  const browserExecutable = process.env.REMOTION_BROWSER_EXECUTABLE || null;

  const { bundle } = await import('@remotion/bundler');
  const renderer = await import('@remotion/renderer');
  const { cancelSignal, cancel } = renderer.makeCancelSignal();
  process.on('SIGTERM', () => cancel());
  process.on('SIGINT', () => cancel());

  progress(0.02, 'bundling');
  const modules = moduleDirectories();
  const serveUrl = await bundle({
    entryPoint: input.entryPoint,
    enableCaching: false,
    webpackOverride: (config) => ({
      ...config,
      resolve: { ...(config.resolve || {}), modules },
    }),
    onProgress: (value) => progress(bundlingProgress(value), 'bundling'),
  });

  if (input.action === 'compositions') {
    const compositions = await renderer.getCompositions(serveUrl, { inputProps, browserExecutable });
    emit({
      type: 'result',
      compositions: compositions.map((c) => ({
        id: c.id,
        width: c.width,
        height: c.height,
        fps: c.fps,
        durationInFrames: c.durationInFrames,
        durationMs: (c.durationInFrames / c.fps) * 1000,
        defaultProps: c.defaultProps,
      })),
    });
    process.exit(0);
  }

  const composition = await renderer.selectComposition({
    serveUrl,
    id: input.compositionId,
    inputProps,
    browserExecutable,
  });
  progress(0.3, input.still ? 'rendering still' : 'rendering frames');

  if (input.still) {
    await renderer.renderStill({
      composition,
      serveUrl,
      output: input.output,
      inputProps,
      imageFormat: input.imageFormat || 'png',
      frame: Number.isInteger(input.frame) ? input.frame : 0,
      browserExecutable,
      overwrite: true,
      cancelSignal,
    });
  } else {
    const codec = input.codec || 'h264';
    const options = {
      composition,
      serveUrl,
      codec,
      outputLocation: input.output,
      inputProps,
      browserExecutable,
      overwrite: true,
      cancelSignal,
      onProgress: ({ progress: q }) => progress(0.3 + q * 0.68, 'rendering'),
    };
    if (input.concurrency !== null && input.concurrency !== undefined && input.concurrency !== '') {
      options.concurrency = input.concurrency;
    }
    if (codec === 'mp3' || codec === 'wav' || codec === 'aac') {
      options.imageFormat = 'none';
    }
    await renderer.renderMedia(options);
  }

  progress(1, 'completed');
  emit({ type: 'result', output: input.output });
}

main().then(
  () => process.exit(0),
  (error) => {
    emit({ type: 'error', error: (error && error.stack) || String(error) });
    process.exit(1);
  },
);
