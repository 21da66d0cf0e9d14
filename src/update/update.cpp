#include "update/update.h"

#include "state/app.h"

namespace quarvel {

void tryUpdate(App&) {}

}  // namespace quarvel
