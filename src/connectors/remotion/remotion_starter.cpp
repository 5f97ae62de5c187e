// The starter files of a new video project.
#include "connectors/remotion/remotion_project.h"

namespace quarnel::connectors {

// Gives path and content pairs, with paths relative to the project folder. src/index.ts is the
// entry remotionEntry falls back to, so renaming it breaks renders that name no entry point. It
// registers Root.tsx, whose composition "Main" lasts 300 frames at 30 fps, or 10 seconds.
// Video.tsx shows the title, fading in over 30 frames (half opaque at frame 15), unless the tts
// prop is given; then TTSMedia plays the audio with captions.
const std::vector<std::pair<std::string, std::string>>& remotionStarterFiles() {
  // Each raw string ends at the first closing parenthesis followed by a double quote, so file
  // contents must not hold that pair. In TTSMedia.tsx a caption covers its start but not its end:
  // frame 45 at 30 fps is 1500 ms, where a segment ending at 1500 is gone and one starting there
  // shows. The dependency lists in package.json are empty, so the pin checks find nothing to
  // refuse.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"README.md", R"(# Quarnel Remotion project

This is a Quarnel Remotion project. Remotion, React, Node and the render tools come from Quarnel's managed runtime, so the project carries no node_modules of its own. Preview and render go through the Remotion connector; `dependencies_install` installs extra npm packages outside the project. A speech package ("quarnel.media.v1" manifest) is imported with "cx_remotion__asset_import"; then pass its audio public path and its `captions.segments` to the `tts` input prop to burn in subtitles segment by segment. Its SRT and VTT files come along for other caption workflows.
)"},
      {"package.json", R"({
  "name": "quarnel-remotion-project",
  "private": true,
  "dependencies": {},
  "devDependencies": {}
}
)"},
      {"src/Root.tsx", R"(import React from 'react';
import { Composition } from 'remotion';
import { MainVideo } from './Video';

export const RemotionRoot: React.FC = () => {
  return (
    <Composition
      id="Main"
      component={MainVideo}
      durationInFrames={300}
      fps={30}
      width={1920}
      height={1080}
      defaultProps={{ title: 'Quarnel' }}
    />
  );
};
)"},
      {"src/TTSMedia.tsx", R"(import React from 'react';
import { Audio, staticFile, useCurrentFrame, useVideoConfig } from 'remotion';

export type CaptionSegment = { text: string; startMs: number; endMs: number };
export type TTSMediaProps = { audioSrc: string; segments: CaptionSegment[] };

export const TTSMedia: React.FC<TTSMediaProps> = ({ audioSrc, segments }) => {
  const frame = useCurrentFrame();
  const { fps } = useVideoConfig();
  const now = (frame / fps) * 1000;
  const current = segments.find((segment) => segment.startMs <= now && now < segment.endMs);
  return (
    <>
      <Audio src={staticFile(audioSrc.replace(/^\//, ''))} />
      {current ? (
        <div
          style={{
            position: 'absolute',
            left: 100,
            right: 100,
            bottom: 80,
            textAlign: 'center',
            fontSize: 54,
            fontWeight: 700,
            textShadow: '0 2px 12px #000',
          }}
        >
          {current.text}
        </div>
      ) : null}
    </>
  );
};
)"},
      {"src/Video.tsx", R"(import React from 'react';
import { AbsoluteFill, interpolate, useCurrentFrame } from 'remotion';
import { TTSMedia, TTSMediaProps } from './TTSMedia';

export const MainVideo: React.FC<{ title: string; tts?: TTSMediaProps }> = ({ title, tts }) => {
  const frame = useCurrentFrame();
  const opacity = interpolate(frame, [0, 30], [0, 1], { extrapolateRight: 'clamp' });
  return (
    <AbsoluteFill
      style={{
        backgroundColor: '#0f172a',
        color: 'white',
        fontFamily: 'sans-serif',
        justifyContent: 'center',
        alignItems: 'center',
      }}
    >
      {tts ? <TTSMedia {...tts} /> : <h1 style={{ fontSize: 96, opacity }}>{title}</h1>}
    </AbsoluteFill>
  );
};
)"},
      {"src/index.ts", R"(import { registerRoot } from 'remotion';
import { RemotionRoot } from './Root';

registerRoot(RemotionRoot);
)"},
      {"tsconfig.json", R"({
  "compilerOptions": {
    "target": "ES2022",
    "module": "ESNext",
    "moduleResolution": "Bundler",
    "jsx": "react-jsx",
    "strict": true,
    "skipLibCheck": true
  }
}
)"},
  };
  // The list is built on the first call, and the reference stays valid until the program ends.
  return files;
}

}  // namespace quarnel::connectors
