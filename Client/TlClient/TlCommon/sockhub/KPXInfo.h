#pragma once
// Reader of a display's state over its control interface (port 37001): the whole status
// as key/value pairs, or one item group as an ordered list, turned into stored-procedure
// calls for the monitoring database.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct KPXValMap {
  std::string key;
  std::string value;
  bool operator==(const KPXValMap&) const = default;
};

// A stored-procedure call with its parameters bound, never spliced into the text: the
// text holds one marker per parameter and is the same whatever the display reported.
// Every parameter is Unicode text, in marker order.
struct KPXStatement {
  std::string text;
  std::vector<std::string> params;
};

class KPXInfo {
 public:
  static constexpr int kPort = 37001;             // the display's control interface
  static constexpr int kDefaultTimeOutMs = 5000;  // connect, send and read
  static constexpr int kKeyCount = 147;

  explicit KPXInfo(std::string_view address, int timeoutMs = kDefaultTimeOutMs);
  ~KPXInfo();

  // Sets the monitor's id and the display's address; forgets what was read.
  void SetClientInfo(std::string_view clientId, std::string_view address);

  // The whole status into the status map. False when the exchange fails or the reply's
  // body is no XML document with a root; the map then keeps what it held.
  bool Read();
  // One item group into the item list, with the same rules.
  bool ReadD(std::string_view id);

  // Key of the status table by index; an index outside 0..146 gives entry 0.
  static const std::string& GetKeyStr(int index);

  // Call of UpdateMonitorKPX: the client id, then the status value of every key of the
  // table in index order (empty when the display did not report it). False when there
  // is no status or no client id.
  bool GetSQLUpdateStatement(KPXStatement& out) const;
  // Call of UpdateMonitorEachKPX for timer 4..7: the client id, the timer's key names and
  // the item values, each list joined by "|". False when there are no items, no client
  // id, or the display answered with a checksum error or a refusal.
  bool GetTimerUpdateStateMent(int timer, KPXStatement& out) const;

  // Keys in lower case.
  const std::unordered_map<std::string, std::string>& GetStatus() const { return status_; }
  const std::vector<KPXValMap>& GetItems() const { return items_; }

 private:
  // The fuzz target and the tests hand replies to the parsing without a display.
  friend struct KPXInfoProbe;

  // One exchange with the display: its whole reply.
  bool Exchange(const std::string& request, std::string& reply);
  // The body of a reply that is an HTTP success with a blank line; false (logged) otherwise.
  bool ReplyBody(std::string_view reply, std::string& body) const;
  bool Assign(std::string_view body);
  bool AssignD(std::string_view body);
  static bool IsHTTPResponse(std::string_view reply, int* contentLength);
  static bool GetFormattedTime(int hour, int minute, int halfDay, std::string& out);

  std::unordered_map<std::string, std::string> status_;
  std::vector<KPXValMap> items_;
  std::string address_;
  std::string clientId_;
  int timeoutMs_;
};
