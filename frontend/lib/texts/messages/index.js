// The English texts of the program's own messages, one table per source folder (see
// scripts/message_literals.py, which lists the texts these tables must cover).
import { messages as ai_bridge } from "./ai_bridge.js";
import { messages as app } from "./app.js";
import { messages as base } from "./base.js";
import { messages as canvas } from "./canvas.js";
import { messages as canvas_tools } from "./canvas_tools.js";
import { messages as chat_import } from "./chat_import.js";
import { messages as cli } from "./cli.js";
import { messages as cloud } from "./cloud.js";
import { messages as commands } from "./commands.js";
import { messages as connectors } from "./connectors.js";
import { messages as data_bridge } from "./data_bridge.js";
import { messages as engine } from "./engine.js";
import { messages as notify_bridge } from "./notify_bridge.js";
import { messages as packages } from "./packages.js";
import { messages as phone_bridge } from "./phone_bridge.js";
import { messages as relay } from "./relay.js";
import { messages as runtimes } from "./runtimes.js";
import { messages as share } from "./share.js";
import { messages as webapps } from "./webapps.js";

export const programMessages = Object.assign(
  {},
  ai_bridge, app, base, canvas, canvas_tools, chat_import, cli, cloud, commands, connectors, data_bridge, engine, notify_bridge, packages, phone_bridge, relay, runtimes, share, webapps
);
