#pragma once
// Result codes of the document-style interfaces: the ones shared by every library.
#include <TlHResult.h>
