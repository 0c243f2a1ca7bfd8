/*
 * Runs CnodewardenApp through plat::RunApp and returns its result as the exit code.
 */
#include <platform/AppMain.h>

#include "CnodewardenApp.h"

int main(int argc, char** argv) { return plat::RunApp<CnodewardenApp>(argc, argv); }
