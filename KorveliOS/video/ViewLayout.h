// The layout operations the kit's views use; public, see the included header.
#pragma once

#include <KorveliOS/ViewLayout.h>
