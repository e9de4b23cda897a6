// Test helper: rewrites a well-formed JSON text (such as the writer's output)
// so that in every object holding both a "t" and a "c" member the two trade
// places, "c" coming first. Everything else is kept byte for byte. Recursive:
// meant for the shallow texts of the message model only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libtessarel::ipc::testing {

class MemberOrder {
 public:
  static std::string content_first(std::string_view text) {
    MemberOrder m(text);
    std::string out = m.value();
    out.append(text.substr(m.p_));
    return out;
  }

 private:
  explicit MemberOrder(std::string_view t) : t_(t) {}

  void ws(std::string& out) {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
      out += t_[p_++];
  }
  std::string string_token() {
    size_t start = p_++;
    while (p_ < t_.size() && t_[p_] != '"') p_ += t_[p_] == '\\' ? 2 : 1;
    ++p_;
    return std::string(t_.substr(start, p_ - start));
  }
  std::string value() {
    std::string out;
    ws(out);
    if (p_ >= t_.size()) return out;
    char c = t_[p_];
    if (c == '"') {
      out += string_token();
    } else if (c == '[') {
      out += t_[p_++];
      for (;;) {
        ws(out);
        if (p_ >= t_.size()) break;
        if (t_[p_] == ']') {
          out += t_[p_++];
          break;
        }
        if (t_[p_] == ',') {
          out += t_[p_++];
          continue;
        }
        out += value();
      }
    } else if (c == '{') {
      ++p_;
      std::vector<std::pair<std::string, std::string>> members;  // key token, ":" + value
      std::string lead, tail;
      for (;;) {
        std::string sp;
        ws(sp);
        if (p_ >= t_.size()) break;
        if (t_[p_] == '}') {
          tail = sp;
          ++p_;
          break;
        }
        if (t_[p_] == ',') {
          ++p_;
          continue;
        }
        std::string key = sp + string_token();
        std::string rest;
        ws(rest);
        if (p_ < t_.size() && t_[p_] == ':') rest += t_[p_++];
        rest += value();
        members.emplace_back(std::move(key), std::move(rest));
      }
      int ti = -1, ci = -1;
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == "\"t\"" && ti < 0) ti = static_cast<int>(i);
        if (members[i].first == "\"c\"" && ci < 0) ci = static_cast<int>(i);
      }
      if (ti >= 0 && ci > ti) std::swap(members[ti], members[ci]);
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += members[i].first + members[i].second;
      }
      out += tail + '}';
    } else {
      size_t start = p_;
      while (p_ < t_.size() && t_[p_] != ',' && t_[p_] != ']' && t_[p_] != '}' && t_[p_] != ' ' &&
             t_[p_] != '\t' && t_[p_] != '\n' && t_[p_] != '\r')
        ++p_;
      out += t_.substr(start, p_ - start);
    }
    return out;
  }

  std::string_view t_;
  size_t p_ = 0;
};

}  // namespace libtessarel::ipc::testing
