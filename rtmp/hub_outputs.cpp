// The registered output factories.
#include "rtmp/hub_outputs.h"

namespace {
hub_output_factories& factories() {
  // Built on first use; every set_hub_output_factories call overwrites the whole set.
  static hub_output_factories instance;
  return instance;
}
}  // namespace

void set_hub_output_factories(const hub_output_factories& installed) { factories() = installed; }
const hub_output_factories& hub_outputs() { return factories(); }
