// The program's logo: a television with its antenna, and the name in block
// letters beneath it.
#include <string>
#include <string_view>

#include "ui/ui.hpp"

namespace brovik::ui {
namespace {

// 27 lines of 37 to 62 columns, the widest just below the middle; the raw
// strings' first line breaks are the logo's leading line break and the empty
// line between emblem and name.
constexpr const char* kEmblem = R"art(
          +xxx+.                              .+xxx+
          :;;;+x+:                          :+x+;;;:
               .;xx;.                    .;xx;.
                  :+x+:                :+x+:
                    .;xx;.          .;xx;.
                       :+x+:::;;:::+x+:
                         :xxxxxxxxxx:
                        .xxxxxxxxxxxx.
     :;+xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx+;:
   :xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx:
  :xxxx+;:..........;+:..................:;+xxxxxx++xxxxxxx:
 .xxxx;.            ;xx+:                  .;xxxx.   :xxxxxx.
 ;xxx;.             ;xxxxx:                 .;xxx;.   ;xxxxx;
.xxxx:              ;xxxxxxx:                :xxxxx+++xxxxxxx.
:xxx+:              ;xxxxxxxxx;.             :+xxxxx++xxxxxxx:
+xxx;.              ;xxxxxxxxxxx.            .;xxxx.   ;xxxxx+
+xxx;.              ;xxxxxxxxx;.             .;xxxx.   :xxxxx+
+xxx;.              ;xxxxxxx:                .;xxxxx++xxxxxxx+
;xxx;.              ;xxxxx:                  .;xxx++++++xxxxx;
:xxxx:.             ;xx+:                   .:xxxx++++++xxxxx:
 xxxxx+;............;+:....................;+xxxx+;;;;;+xxxxx
 .+xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx;;;;;;xxxx+.
   :;+xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx+;:
            .+x+.                            .+x+.
           .+xx.                              .xx+.
           +xx.                                .xx+
      ;xxxxxxxxx;                            ;xxxxxxxxx;
)art";

constexpr const char* kName = R"art(
           ___    ___     ___   __   __   _    _  __
          | _ ]  | _ ]   / _ \  \ \ / /  | |  | |/ /
          |___]  |_|\_\  \___/   \_,_/   |_|  |_|\_\
)art";

}  // namespace

std::string Logo() {
  // Line by line, so that no line gets trailing blanks.
  static const std::string art = std::string(kEmblem) + kName;
  const style::Style look = style::Style().Bold().Foreground("#4C2EFF");
  std::string out;
  std::size_t start = 0;
  while (start < art.size()) {
    const std::size_t nl = art.find('\n', start);
    out += look.Render(std::string_view(art).substr(start, nl - start));
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace brovik::ui
