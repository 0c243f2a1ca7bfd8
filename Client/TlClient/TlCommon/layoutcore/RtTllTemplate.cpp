// Wall templates: the pattern screen of each scene.
#include <layoutcore/RtTllHelper.h>

int RtTllHelper::AddFakeScreenForPattern(TlRtContent* content, TlRtScene* scene,
                                         XmlNode sceneNode, std::string_view monitorId) {
  if (!content || !scene || !sceneNode || monitorId.empty()) return -1;
  return -1;
}
