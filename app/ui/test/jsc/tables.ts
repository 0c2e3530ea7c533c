// The table files, gathered for an engine without Vitest. Bundled with `vitest` mapped
// to the shim; a failure ends the script with an exception, so the engine's exit code
// is not zero.
import "../tables/labels.table.test";
import "../tables/claims.table.test";
import "../tables/commitments.table.test";
import "../tables/briefing.table.test";
import "../tables/knowledge.table.test";
import "../tables/network.table.test";
import "../tables/workspace.table.test";
import "../tables/frame.table.test";
import "../tables/claim-panel.table.test";
import "../tables/capability.table.test";
import "../tables/article.table.test";
import "../tables/network-view.table.test";
import "../tables/review-passes.table.test";
import "../tables/briefing-view.table.test";
import "../tables/commitments-view.table.test";
import "../tables/agent-access.table.test";
import "../tables/account.table.test";
import { runAll } from "./shim";

const failed = runAll("jsc");
if (failed > 0) throw new Error(`${failed} table case${failed === 1 ? "" : "s"} failed under this engine`);
