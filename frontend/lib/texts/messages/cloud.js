// English for the program's own messages written in src/cloud, keyed by the exact text the
// program writes. A pair of braces in a key marks a value filled in at run time; the English
// text holds the same pairs in the same order, or numbered ones ({0}, {1}) to reorder them.
export const messages = {};
