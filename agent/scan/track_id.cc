#include "agent/scan/track_id.h"

#include <ostream>

namespace agent {

std::ostream& operator<<(std::ostream& os, const TrackId& id) { return os << id.view(); }

}  // namespace agent
