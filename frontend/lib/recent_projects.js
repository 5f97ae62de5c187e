// The whole recent list of the Canvas, read a batch at a time: the views that pick projects of
// one kind from it (chat canvases, QNAPP projects) need every entry, not the first page.
import { call, has } from "./client.js";

// Entries asked for in one call.
const batch = 200;

// Every recent entry, in the list's order; [] when the program has no recent list.
export async function allRecentProjects() {
  if (!has("CanvasListRecentProjects")) return [];
  const items = [];
  for (;;) {
    const page = await call("CanvasListRecentProjects", items.length, batch);
    const got = (page && page.items) || [];
    items.push(...got);
    if (got.length === 0 || items.length >= ((page && page.total) || 0)) break;
  }
  return items;
}
