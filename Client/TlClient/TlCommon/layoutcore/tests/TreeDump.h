#pragma once
// A stable text form of a runtime content tree, compared with golden files.
#include <string>

class TlRtContent;

std::string DumpContent(const TlRtContent& content);
