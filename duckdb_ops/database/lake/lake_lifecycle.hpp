// What `_ledgerwell` sets up at import for lake paths: where DuckDB's
// extensions are, closing kept lakes at interpreter exit, and letting go of
// them in a forked child. Binding code: Python at import only.
#pragma once

namespace orvane {

void install_lake_lifecycle();

}  // namespace orvane
