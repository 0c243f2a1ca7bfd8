#pragma once
// The maker's client utility library, as far as its callers use it.
#include <ldutil/LdAutoLock.h>
#include <ldutil/LdLogWriter.h>
#include <ldutil/LdXML.h>
