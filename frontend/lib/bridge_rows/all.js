// Every module that registers rows of the frame host's tables (bridge_rows.js). A new area's
// rows go in a module of their own beside these, added here with one import line.
import "./web.js";
import "./ai.js";
import "./notifications.js";
import "./page.js";
import "./data.js";
