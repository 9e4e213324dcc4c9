// What `_ledgerwell` sets up at import so that a process leaves the files it
// wrote whole on their own (exit_checkpoint): the fold at interpreter exit,
// and in a forked child, forgetting the parent's files and folding the
// child's own when it ends, also when multiprocessing ends it with os._exit
// after its finalizers. Binding code: Python at import and at fork only.
#pragma once

namespace orvane {

void install_file_lifecycle();

}  // namespace orvane
