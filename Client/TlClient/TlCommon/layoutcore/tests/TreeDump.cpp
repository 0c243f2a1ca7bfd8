/*
 * Renders a content tree as indented text, each level of nesting two spaces deeper. DumpContent
 * starts the walk at the content itself, goes on to its monitor, matrix switcher, media contents
 * and scenes, and hands each media source to DumpSource and each screen to DumpScreen. All of them
 * write to the one string stream that DumpContent owns, so the order of the calls is the order of
 * the text. Changing a label, a blank or the order of fields changes the result for each tree that
 * contains that object.
 */
#include "TreeDump.h"

#include <cstdio>
#include <sstream>

#include <layoutcore/TlRtContent.h>

namespace {


// Calls a getter that fills a string by reference, passed as a pointer to member, and returns the
// text in quotes. A getter that leaves the string alone shows up as "". Quotes inside the value
// are not escaped.
template <typename T, typename Getter>
std::string Str(const T& obj, Getter g) {
  std::string s;
  (obj.*g)(s);
  return "\"" + s + "\"";
}

// Writes a float with a fixed eight decimals, so 0.5 becomes 0.50000000 and the text does not
// depend on the stream's own precision. The text is cut at 31 characters.
std::string F(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  return buf;
}

// The dump shows the enumerator's name and not its number, so renumbering the enum leaves the text
// as it is. There is no default case, which lets a compiler warn about an enumerator added later;
// a value outside the list ends as "?".
const char* TypeName(MediaSourceType t) {
  switch (t) {
    case MST_NONE: return "MST_NONE";
    case MST_UNKNOWN: return "MST_UNKNOWN";
    case MST_IMAGE: return "MST_IMAGE";
    case MST_VIDEO: return "MST_VIDEO";
    case MST_QUORVEL: return "MST_QUORVEL";
    case MST_STREAMREPEATER: return "MST_STREAMREPEATER";
    case MST_INPUTSOURCE: return "MST_INPUTSOURCE";
    case MST_FLASH: return "MST_FLASH";
    case MST_WEB: return "MST_WEB";
    case MST_CONTENTSTREAM: return "MST_CONTENTSTREAM";
    case MST_MATRIXSWITCHER: return "MST_MATRIXSWITCHER";
  }
  return "?";
}

// The label in which tells the two effects of a source apart. A null effect still gets a line, so
// a missing effect can be told from one with empty fields.
void DumpEffect(std::ostream& o, const char* which, const TlRtMediaEffect* e) {
  if (!e) {
    o << "      " << which << ": none\n";
    return;
  }
  o << "      " << which << ": name=" << Str(*e, &TlRtMediaEffect::GetName)
    << " option=" << Str(*e, &TlRtMediaEffect::GetOption)
    << " delayDirection=" << Str(*e, &TlRtMediaEffect::GetDelayDirection)
    << " duration=" << e->GetDuration() << " div=" << e->GetDiv() << "\n";
}

void DumpSource(std::ostream& o, const TlRtMediaSource& s) {
  o << "    MediaSource index=" << s.GetIndex() << " name=" << Str(s, &TlRtMediaSource::GetName)
    << " type=" << TypeName(s.GetType()) << " typeGUID=" << Str(s, &TlRtMediaSource::GetTypeGUID)
    << " start=" << s.GetStartTime() << " duration=" << s.GetDuration() << "\n";
  // Only the fields that matter for the source's type are written. A new type needs its own case
  // here, or it is shown with the input fields of the default branch.
  switch (s.GetType()) {
    case MST_IMAGE:
    case MST_VIDEO:
      o << "      file=" << Str(s, &TlRtMediaSource::GetFilename)
        << " fileID=" << Str(s, &TlRtMediaSource::GetFileID) << " clip=" << s.GetClipStart()
        << ".." << s.GetClipEnd() << " volume=" << s.GetVolume() << "\n";
      break;
    case MST_CONTENTSTREAM:
      o << "      rtp protocol=" << Str(s, &TlRtMediaSource::GetRtpStreamingProtocol)
        << " addr=" << Str(s, &TlRtMediaSource::GetRtpStreamingAddr)
        << " port=" << s.GetRtpStreamingPort() << " volume=" << s.GetRtpStreamingVolume() << "\n";
      break;
    // These four types differ only in the type name printed above; they share the address and port
    // line.
    case MST_QUORVEL:
    case MST_STREAMREPEATER:
    case MST_FLASH:
    case MST_WEB:
      o << "      ip=" << Str(s, &TlRtMediaSource::GetIpAddress) << " port=" << s.GetPort() << "\n";
      break;
    case MST_MATRIXSWITCHER:
      // The two flags appear as 1 or 0 around the slash, so "1/0" means the first is set and the
      // second is not.
      o << "      msInput name=" << Str(s, &TlRtMediaSource::GetMSInputName)
        << " id=" << Str(s, &TlRtMediaSource::GetMSInputId)
        << " number=" << s.GetMSInputNumber() << " tilora=" << s.IsMSTilora() << "/"
        << s.IsMSTiloraOn() << "\n";
      break;
    // Reached by MST_NONE, MST_UNKNOWN and MST_INPUTSOURCE.
    default:
      o << "      input=" << Str(s, &TlRtMediaSource::GetInputName) << " tilora=" << s.IsTilora()
        << "/" << s.IsTiloraOn() << "\n";
      break;
  }
  DumpEffect(o, "in", s.GetInEffect());
  DumpEffect(o, "out", s.GetOutEffect());
  // Dependencies come in the order the source holds them, one line each; a source without any adds
  // nothing.
  for (const EffectDependency& d : s.EffectDependencies())
    o << "      dependency vmid=\"" << d.vmid.Str() << "\" direction=\"" << d.direction.Str()
      << "\" delay=" << d.delay << "\n";
}

// Writes one screen as a general line, its three rectangles and, if there is one, its output list.
void DumpScreen(std::ostream& o, const TlRtScreen& s) {
  o << "    Screen name=" << Str(s, &TlRtScreen::GetName) << " z=" << s.GetZOrder()
    << " start=" << s.GetStartTime() << " duration=" << s.GetDuration()
    << " mcid=" << s.GetMediaContentsID() << " sync=" << s.GetSyncGroupID()
    << " angle=" << s.GetContentRotationAngle() << "\n";
  o << "      resolution=" << s.GetResolPositionX() << "," << s.GetResolPositionY() << ","
    << s.GetResolWidth() << "," << s.GetResolHeight() << "\n";
  // The source rectangle goes through F because its values are fractional and must print with
  // fixed decimals; the other two rectangles are streamed directly.
  o << "      source=" << F(s.GetSourcePositionX()) << "," << F(s.GetSourcePositionY()) << ","
    << F(s.GetSourceWidth()) << "," << F(s.GetSourceHeight())
    << " tl=" << s.GetSourceTLPosition() << "\n";
  o << "      destination=" << s.GetDestinationPositionX() << "," << s.GetDestinationPositionY()
    << "," << s.GetDestinationWidth() << "," << s.GetDestinationHeight()
    << " tl=" << s.GetDestinationTLPositionX() << "," << s.GetDestinationTLPositionY() << "\n";
  // The list is reached through a pointer that the call sets, so outs may be used only after a
  // true result. False leaves out the whole line, while true with an empty list still writes
  // "outputs=".
  RtOutputIdList* outs = nullptr;
  if (s.GetOutputList(outs)) {
    o << "      outputs=";
    for (const std::string& id : *outs) o << "[" << id << "]";
    o << "\n";
  }
}

}  // namespace

// Builds the whole dump in memory and returns it. The content is only read.
std::string DumpContent(const TlRtContent& c) {
  std::ostringstream o;
  // Zeroed first, so the hex text is defined even for bytes the call does not fill.
  TlRtContent::ContentIdBytes bytes{};
  c.GetContentIDInHex(bytes);
  o << "Content id=" << Str(c, &TlRtContent::GetContentID) << " hex=";
  for (uint8_t b : bytes) {
    char h[4];
    // Two digits for each byte, so 10 becomes "0A" and the length of the hex text stays the same
    // for all ids. Four characters hold the digits and the terminator.
    std::snprintf(h, sizeof h, "%02X", b);
    o << h;
  }
  o << "\n  version=" << Str(c, &TlRtContent::GetVersion) << " name=" << Str(c, &TlRtContent::GetName)
    << " fileID=" << Str(c, &TlRtContent::GetFileID) << " vmid=" << Str(c, &TlRtContent::GetVmID)
    << "\n";
  o << "  naturalFill=" << c.IsNaturalFill() << " boundary=" << c.GetBoundary().cx << "x"
    << c.GetBoundary().cy << " wallID=" << c.GetWallID() << " monitors=" << c.GetNoOfMonitors()
    << " sceneSize=" << c.GetSceneSize() << " currentScene=" << c.GetCurrentScenePosition()
    << "\n";
  // A content may have no monitor. The else branch writes that down, whereas a monitor without a
  // model just lacks the model line.
  if (const TlRtMonitor* m = c.GetMonitor()) {
    o << "  Monitor id=" << Str(*m, &TlRtMonitor::GetID) << " pos=" << m->GetPositionX() << ","
      << m->GetPositionY() << " size=" << m->GetWidth() << "x" << m->GetHeight()
      << " angle=" << m->GetAngle() << "\n";
    if (const TlRtMonitorModel* md = m->GetModel())
      o << "    Model name=" << Str(*md, &TlRtMonitorModel::GetName)
        << " resolution=" << md->GetResolutionWidth() << "x" << md->GetResolutionHeight()
        << " panel=" << md->GetPanelWidth() << "x" << md->GetPanelHeight()
        << " bezel=" << md->GetBezelWidth() << "x" << md->GetBezelHeight() << "\n";
  } else {
    o << "  Monitor: none\n";
  }
  if (const TlRtMatrixSwitcher* sw = c.GetMatrixSwitcher()) {
    // The password is fetched only to tell whether one is set; its text stays out of the dump.
    std::string password;
    sw->GetPassword(password);
    o << "  MatrixSwitcher name=" << Str(*sw, &TlRtMatrixSwitcher::GetName)
      << " model=" << Str(*sw, &TlRtMatrixSwitcher::GetModel)
      << " type=" << Str(*sw, &TlRtMatrixSwitcher::GetType)
      << " ip=" << Str(*sw, &TlRtMatrixSwitcher::GetIpAddress) << " port=" << sw->GetPort()
      << " useAuthority=" << Str(*sw, &TlRtMatrixSwitcher::GetUseAuthority)
      << " level=" << Str(*sw, &TlRtMatrixSwitcher::GetAuthorityLevel)
      << " password=" << (password.empty() ? "none" : "set") << "\n";
    MsOutputList* outs = nullptr;
    if (sw->GetOutputList(outs))
      for (const _MSOUTPUT& out : *outs)
        o << "    Output id=\"" << out.id << "\" number=" << out.number << " name=\"" << out.name
          << "\"\n";
  } else {
    o << "  MatrixSwitcher: none\n";
  }
  // Indexes run from 0 to the size the content reports, and each entry is used without a null
  // test, so every index in that range must yield an object.
  for (short g = 0; g < c.GetMediaContentsSize(); ++g) {
    const TlRtMediaContents* mc = c.GetMediaContentsAt(g);
    _MediaContentsResolution r = mc->GetResolution();
    // size is the declared number, while the loop below follows the sources actually held. If 3
    // are declared and 2 are present, the dump shows size=3 and two MediaSource lines.
    o << "  MediaContents id=" << mc->GetMediaContentsID()
      << " name=" << Str(*mc, &TlRtMediaContents::GetName) << " size=" << mc->GetDeclaredSize()
      << " rect=" << r.x << "," << r.y << "," << r.width << "," << r.height
      << " current=" << mc->GetCurrentSourcePosition() << "\n";
    for (short i = 0; i < mc->GetMediaSourceCount(); ++i) DumpSource(o, *mc->GetMediaSource(i));
  }
  for (short i = 0; i < c.GetSceneCount(); ++i) {
    const TlRtScene* s = c.GetSceneAt(i);
    // screenSize and screens are printed side by side from separate getters, so a difference
    // between them is visible.
    o << "  Scene index=" << s->GetIndex() << " no=" << s->GetNo()
      << " name=" << Str(*s, &TlRtScene::GetName) << " playTime=" << s->GetPlayTime()
      << " hide=" << s->IsHide() << " continue=" << s->IsContinue()
      << " durationPolicy=" << s->GetDurationPolicy() << " screenSize=" << s->GetScreenSize()
      << " screens=" << s->GetScreenCount() << "\n";
    o << "    syncGroups";
    // Each group is written as id:count, so group 1 with a count of 2 gives " 1:2". Without groups
    // the line holds only its label.
    for (const TlRtScene::SyncGroup& g : s->SyncGroups()) o << " " << g.id << ":" << g.count;
    o << "\n";
    for (short k = 0; k < s->GetScreenCount(); ++k) DumpScreen(o, *s->GetScreen(k));
  }
  return o.str();
}
