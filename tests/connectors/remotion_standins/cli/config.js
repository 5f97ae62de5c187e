// Stand-in for the command line's configuration module: keeps the webpack override that the
// Studio preload registers, for the stand-in Studio to report.
'use strict';
exports.Config = {
  overrideWebpackConfig(fn) {
    globalThis.standInWebpackOverride = fn;
  },
};
