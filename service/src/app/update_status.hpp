// Stands in for the release check's result until the release-check module brings its own
// `UpdateStatus` (up to date, available with the release, development build, failed with a
// message): the controller's slot for it is fixed already, so only this header goes then.
#pragma once

namespace corvane {

struct UpdateStatus {};

}  // namespace corvane
