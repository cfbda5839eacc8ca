/*
 * Turns the words after the program name into Options, turns those Options into a RuleSet, and
 * supplies the help text. parseOptions takes the command from the first word, then reads the
 * remaining words once, in this order: switches that belong to one command, the preview's
 * --chapter or suggest's -o/--output, the repeatable --purge and --header, the single-valued
 * options from the table, and finally positional words. Each option is accepted only for the
 * commands it belongs to. Elsewhere it falls through to the unknown-option error. run() calls
 * parseOptions, imports any rule file, and then calls applyRuleOptions to lay the options over
 * that file's rules.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "text/codepage.h"

namespace ravelkin::cli {

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
  Options o;
  // With no words, or a help word first, the result is Help with every other option at its
  // default. The word "help" is recognised only in first position.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    o.command = Command::Help;
    return o;
  }
  if (args[0] == "chapters") {
    o.command = Command::Chapters;
  } else if (args[0] == "download") {
    o.command = Command::Download;
  } else if (args[0] == "export") {
    o.command = Command::Export;
  } else if (args[0] == "status") {
    o.command = Command::Status;
  } else if (args[0] == "update") {
    o.command = Command::Update;
  } else if (args[0] == "preview") {
    o.command = Command::Preview;
  } else if (args[0] == "suggest") {
    o.command = Command::Suggest;
  } else {
    error = "未知的命令：" + args[0];
    return std::nullopt;
  }
  // Maps each single-valued flag to its Options member. Both "--flag value" and "--flag=value" are
  // read, and a later occurrence overwrites an earlier one.
  struct Valued {
    const char* flag;
    std::optional<std::string> Options::*field;
  };
  const Valued valued[] = {{"--url", &Options::url},
                           {"--pattern", &Options::pattern},
                           {"--prefix", &Options::prefix},
                           {"--start", &Options::start},
                           {"--end", &Options::end},
                           {"--name", &Options::name},
                           {"--next-page", &Options::nextPage},
                           {"--toc-next-page", &Options::tocNextPage},
                           {"--list-selector", &Options::listSelector},
                           {"--body-selector", &Options::bodySelector},
                           {"--text", &Options::textMode},
                           {"--format", &Options::outputFormat},
                           {"--convert", &Options::conversion},
                           {"--output-root", &Options::outputRoot},
                           {"--cookies", &Options::cookies}};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    // These switches are accepted only for their own command. Given to any other command, they
    // fall through to the unknown-option error below, or to suggest's refusal.
    if (a == "--merge-anyway" && o.command == Command::Download) {
      o.mergeAnyway = true;
      continue;
    }
    if (a == "--accept-short" &&
        (o.command == Command::Download || o.command == Command::Update)) {
      o.acceptShort = true;
      continue;
    }
    if (a == "--rebuild-ledger" && o.command == Command::Download) {
      o.rebuildLedger = true;
      continue;
    }
    if (a == "--offline" && o.command == Command::Status) {
      o.offline = true;
      continue;
    }
    // The preview's shorthand for the rule option: the body is shown in the rules' own text
    // mode, so there is one switch, and the last of the two given wins.
    if (a == "--readable" && o.command == Command::Preview) {
      o.textMode = std::string(kTextModeNames[1]);
      continue;
    }
    // Suggest's -o takes only a separate value, while --output also takes "--output=FILE". Preview
    // uses --chapter in both forms.
    if (o.command == Command::Preview || o.command == Command::Suggest) {
      const bool preview = o.command == Command::Preview;
      const std::string flag = preview ? "--chapter" : (a == "-o" ? "-o" : "--output");
      std::optional<std::string>& field = preview ? o.chapter : o.outputFile;
      if (a == flag) {
        if (i + 1 >= args.size()) {
          error = flag + " 需要一个值";
          return std::nullopt;
        }
        field = args[++i];
        continue;
      }
      // rfind with position 0 is a starts-with test, used the same way throughout.
      if (a.rfind(flag + "=", 0) == 0) {
        field = a.substr(flag.size() + 1);
        continue;
      }
    }
    // suggest works the rules out itself: only the novel's name can be given.
    if (o.command == Command::Suggest && a.rfind("--", 0) == 0 && a != "--name" &&
        a.rfind("--name=", 0) != 0) {
      error = "suggest 只接受 --name 和 -o：" + a;
      return std::nullopt;
    }
    // These switches are accepted by every command except suggest, whose other options are refused
    // above.
    if (a == "--resolve-links") {
      o.resolveLinks = true;
      continue;
    }
    if (a == "--purge-titles") {
      o.purgeTitles = true;
      continue;
    }
    if (a == "--blank-lines") {
      o.blankLines = true;
      continue;
    }
    if (a == "--keep-boilerplate") {
      o.keepBoilerplate = true;
      continue;
    }
    // Each occurrence appends one value. applyRuleOptions later lets this list replace the file's
    // list.
    struct Repeated {
      const char* flag;
      std::vector<std::string> Options::*field;
    };
    bool matched = false;
    for (const Repeated& r : {Repeated{"--purge", &Options::purge},
                              Repeated{"--header", &Options::headers}}) {
      const std::string flag = r.flag;
      if (a == flag) {
        if (i + 1 >= args.size()) {
          error = flag + " 需要一个值";
          return std::nullopt;
        }
        (o.*r.field).push_back(args[++i]);
        matched = true;
      } else if (a.rfind(flag + "=", 0) == 0) {
        (o.*r.field).push_back(a.substr(flag.size() + 1));
        matched = true;
      }
      if (matched) break;
    }
    if (matched) continue;
    for (const Valued& v : valued) {
      const std::string flag = v.flag;
      // The continue skips only this table entry. A refused flag therefore finds no match and ends
      // as an unknown option.
      if (flag == "--output-root" && (o.command == Command::Chapters ||
                                      o.command == Command::Preview ||
                                      o.command == Command::Suggest)) {
        continue;
      }
      if (flag == "--cookies" && o.command == Command::Export) continue;
      // update takes its rules from each book's ledger.
      if (flag != "--output-root" && flag != "--cookies" && o.command == Command::Update) continue;
      if (a == flag) {
        if (i + 1 >= args.size()) {
          error = flag + " 需要一个值";
          return std::nullopt;
        }
        o.*v.field = args[++i];
        matched = true;
      } else if (a.rfind(flag + "=", 0) == 0) {
        o.*v.field = a.substr(flag.size() + 1);
        matched = true;
      }
      if (matched) break;
    }
    // The three choice fields are checked after every single-valued match, so a bad value is
    // reported before the remaining words are read. Example: "--format=pdf" fails with the allowed
    // names joined by '|'.
    if (matched) {
      struct Choice {
        const char* flag;
        const std::optional<std::string>& value;
        std::span<const std::string_view> names;
      };
      for (const Choice& c : {Choice{"--text", o.textMode, kTextModeNames},
                              Choice{"--format", o.outputFormat, kOutputFormatNames},
                              Choice{"--convert", o.conversion, kConversionNames}}) {
        if (!c.value || std::find(c.names.begin(), c.names.end(), *c.value) != c.names.end()) {
          continue;
        }
        std::string allowed;
        for (const std::string_view n : c.names) allowed += (allowed.empty() ? "" : "|") + std::string(n);
        error = std::string(c.flag) + " 的值应为 " + allowed + "：" + *c.value;
        return std::nullopt;
      }
      continue;
    }
    // A bare "--" is not treated as an option. It falls through as a positional word.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      error = "未知的选项：" + a;
      return std::nullopt;
    }
    // Update takes any number of folders and suggest exactly one URL. The other commands take one
    // rule file, or for status one folder.
    if (o.command == Command::Update) {
      o.targets.push_back(a);
      continue;
    }
    if (o.command == Command::Suggest) {
      if (!o.targets.empty()) {
        error = "只能给出一个目录页网址";
        return std::nullopt;
      }
      o.targets.push_back(a);
      continue;
    }
    if (o.ruleFile || !o.targets.empty()) {
      error = o.command == Command::Status ? "只能给出一个规则文件或书籍文件夹"
                                           : "只能给出一个规则文件";
      return std::nullopt;
    }
    // status takes a book folder as well as a rule file.
    if (o.command == Command::Status && std::filesystem::is_directory(a)) {
      o.targets.push_back(a);
    } else {
      o.ruleFile = a;
    }
  }
  // The chapter is checked after the loop, so only the last --chapter given is judged. The end
  // pointer rejects trailing characters. Example: "3x" stops at 'x' and fails, and "0" fails the
  // lower bound.
  if (o.command == Command::Preview && o.chapter) {
    char* end = nullptr;
    const long n = std::strtol(o.chapter->c_str(), &end, 10);
    if (o.chapter->empty() || *end != '\0' || n < 1 || n > 1000000) {
      error = "--chapter 需要一个正整数（目录中的第几章）：" + *o.chapter;
      return std::nullopt;
    }
  }
  // Suggest with --help needs no URL, so its help can be shown.
  if (o.command == Command::Suggest && o.targets.empty() && !o.help) {
    error = "suggest 需要目录页网址";
    return std::nullopt;
  }
  return o;
}

// The rule options block is shared by every command that takes rule options. Help, or any case not
// listed, falls through to the overall summary.
std::string usage(Command command) {
  const std::string rules =
      "规则选项（覆盖规则文件中的对应字段）：\n"
      "  --url URL          目录页网址\n"
      "  --pattern REGEX    章节正则表达式（两个分组：链接与标题，顺序不限）\n"
      "  --prefix PREFIX    章节链接前要加的网址\n"
      "  --start MARKER     正文开始标记\n"
      "  --end MARKER       正文结束标记\n"
      "  --name NAME        小说名称\n"
      "扩展规则选项（可选；不用时与六项规则完全相同）：\n"
      "  --next-page RULE       章节下一页：正则（第一个分组是链接）或 css:选择器 / xpath:表达式\n"
      "  --toc-next-page RULE   目录下一页，写法同上\n"
      "  --list-selector SEL    用选择器选出章节链接（代替章节正则），如 css:#list dd a\n"
      "  --body-selector SEL    用选择器选出正文元素（代替开始/结束标记），如 css:#content\n"
      "  --resolve-links        链接按所在页面的网址补全（不再需要网址前缀）\n"
      "  --purge RULE           从正文删去的内容：正则，或 text:原文（可重复）\n"
      "  --purge-titles         净化规则也用于章节名称\n"
      "  --header 'NAME: VALUE' 每个请求附加的请求头，如 User-Agent、Referer、Cookie（可重复）\n"
      "书籍选项（保存在规则文件中）：\n"
      "  --text exact|readable  正文模式：exact 按原样清理（默认）；readable 分段、解码实体、"
      "去掉网站套话\n"
      "  --blank-lines          readable 模式：段落之间空一行\n"
      "  --keep-boilerplate     readable 模式：保留判定为网站套话的段落\n"
      "  --format FORMAT        输出格式：txt（GBK，默认）、txt-gb18030、txt-utf8、epub\n"
      "  --convert s2t|t2s      简繁转换：s2t 简体转繁体，t2s 繁体转简体\n";
  switch (command) {
    case Command::Chapters:
      return "用法：ravelkin-cli chapters [规则选项] [--cookies 文件] [规则文件.zjp]\n"
             "列出目录页中的章节：每行为 序号<TAB>章节名称<TAB>URL。\n\n" +
             rules + "  --cookies FILE     读取浏览器导出的 cookies.txt（Netscape 格式），请求时带上\n";
    case Command::Download:
      return "用法：ravelkin-cli download [规则选项] [--output-root 目录] [--merge-anyway] "
             "[--accept-short] [--cookies 文件] [--rebuild-ledger] [规则文件.zjp]\n"
             "下载章节并合并为一本书：<输出目录>/<小说名称>/<小说名称>.txt（GBK）。\n"
             "书籍文件夹中的账本（ledger.db）记着书中已有的章节：再次运行只下载新章节；\n"
             "有章节失败时不合并，再次运行只重新下载失败的章节。\n\n" +
             rules +
             "  --output-root DIR  输出目录（默认为当前目录下的 自建规则TXT/）\n"
             "  --merge-anyway     有章节失败时仍然合并（失败的章节只保留标题）\n"
             "  --accept-short     保留疑似验证页面或正文过短的章节，不作失败处理\n"
             "  --cookies FILE     读取浏览器导出的 cookies.txt（Netscape 格式），请求时带上\n"
             "  --rebuild-ledger   账本损坏时，按书籍和目录重新建立账本\n\n"
             "同一网站连续 5 章失败时停止下载，列出失败的章节。\n"
             "退出码：0 成功；1 有章节失败（或因连续失败而停止），书籍未合并；2 用法或规则文件错误、"
             "规则不能开始下载（如结束标记为空）、账本无法读取、cookies 文件无法读取、"
             "同一本书正在下载；3 目录页失败；130 被中断。\n";
    case Command::Status:
      return "用法：ravelkin-cli status [--output-root 目录] [--offline] [规则文件.zjp | 书籍文件夹]\n"
             "显示书中的章节数、网站上的新章节（--offline 时不访问网站）、失败的章节及原因、"
             "最后更新时间。\n\n" +
             rules + "  --output-root DIR  输出目录（默认为当前目录下的 自建规则TXT/）\n"
             "  --offline          不下载目录页\n"
             "  --cookies FILE     读取浏览器导出的 cookies.txt（Netscape 格式），请求时带上\n";
    case Command::Update:
      return "用法：ravelkin-cli update [--output-root 目录] [--accept-short] [--cookies 文件] "
             "[书籍文件夹…]\n"
             "按各书账本中保存的规则更新书籍（未给出文件夹时更新输出目录下的每一本书），\n"
             "每本书打印一行：新增章节数与失败章节数。有书失败时退出码为 1。\n\n"
             "  --output-root DIR  输出目录（默认为当前目录下的 自建规则TXT/）\n"
             "  --accept-short     保留疑似验证页面或正文过短的章节，不作失败处理\n"
             "  --cookies FILE     读取浏览器导出的 cookies.txt（Netscape 格式），请求时带上\n";
    case Command::Export:
      return "用法：ravelkin-cli export [规则选项] [--output-root 目录] [规则文件.zjp]\n"
             "把规则写入 <输出目录>/<小说名称>.zjp，并打印其路径。\n\n" +
             rules + "  --output-root DIR  输出目录（默认为当前目录下的 自建规则TXT/）\n";
    case Command::Preview:
      return "用法：ravelkin-cli preview [规则选项] [--chapter N] [--readable] [规则文件.zjp]\n"
             "按规则预览：找到的章节数、前三章和后三章（标题与网址）、第 N 章（默认第 1 章）\n"
             "截取出的正文、每条净化规则的命中次数，以及每个没有找到内容的字段及原因。\n"
             "只下载目录页（及其下一页）和这一章的页面，与下载时走同一条提取路径。\n\n" +
             rules +
             "  --chapter N        预览目录中的第 N 章\n"
             "  --readable         同 --text readable：正文按易读文本显示（段落）\n";
    case Command::Suggest:
      return "用法：ravelkin-cli suggest 目录页网址 [--name 小说名称] [-o 规则文件.zjp]\n"
             "只凭目录页网址提出一整套规则：下载目录页和至多四个章节页（共不超过 5 页），\n"
             "打印为规则选项，或用 -o 写成规则文件。找不到的字段不提出，并说明原因。\n\n"
             "  --name NAME        小说名称（代替从页面标题中识别的名称）\n"
             "  -o, --output FILE  把提出的规则写入规则文件\n\n"
             "退出码：0 提出了完整的规则；1 规则不完整（原因见标准错误）；2 用法错误；"
             "3 目录页下载失败。\n";
    case Command::Help:
      break;
  }
  return "Ravelkin 命令行：按规则下载网络小说并合并为一个 GBK 文本文件。\n\n"
         "  ravelkin-cli chapters [规则选项] [规则文件.zjp]\n"
         "  ravelkin-cli download [规则选项] [--output-root 目录] [--merge-anyway] "
         "[规则文件.zjp]\n"
         "  ravelkin-cli export   [规则选项] [--output-root 目录] [规则文件.zjp]\n"
         "  ravelkin-cli status   [规则选项] [--offline] [规则文件.zjp | 书籍文件夹]\n"
         "  ravelkin-cli update   [--output-root 目录] [书籍文件夹…]\n"
         "  ravelkin-cli preview  [规则选项] [--chapter N] [--readable] [规则文件.zjp]\n"
         "  ravelkin-cli suggest  目录页网址 [--name 小说名称] [-o 规则文件.zjp]\n\n"
         "每个命令都可加 --help 查看说明。\n";
}

// Only options actually given replace fields of the file's rules. The four switches can turn a
// setting on but never off.
RuleSet applyRuleOptions(const Options& o, const RuleSet& fromFile) {
  RuleSet r = fromFile;
  auto apply = [](const std::optional<std::string>& option, Text& field) {
    if (option) field = utf8ToText(*option);
  };
  apply(o.url, r.catalogueUrl);
  apply(o.pattern, r.chapterPattern);
  apply(o.prefix, r.urlPrefix);
  apply(o.start, r.startMarker);
  apply(o.end, r.endMarker);
  apply(o.name, r.novelName);
  apply(o.nextPage, r.nextPage);
  apply(o.tocNextPage, r.tocNextPage);
  apply(o.listSelector, r.listSelector);
  apply(o.bodySelector, r.bodySelector);
  if (o.resolveLinks) r.resolveLinks = true;
  if (o.purgeTitles) r.purgeTitles = true;
  if (o.blankLines) r.blankLines = true;
  if (o.keepBoilerplate) r.keepBoilerplate = true;
  // The defaults are written as nothing, so that a rule file stays six lines.
  auto choice = [](const std::optional<std::string>& option, std::string_view byDefault,
                   Text& field) {
    // An option equal to its default is stored as empty Text. Example: --format txt leaves
    // outputFormat empty, while --format epub stores "epub".
    if (option) field = *option == byDefault ? Text() : utf8ToText(*option);
  };
  choice(o.textMode, "exact", r.textMode);
  choice(o.outputFormat, "txt", r.outputFormat);
  choice(o.conversion, "", r.conversion);
  // A list given on the command line replaces the file's whole list instead of adding to it.
  // Example: a file with two purge rules plus "--purge a" keeps only "a".
  auto applyList = [](const std::vector<std::string>& option, std::vector<Text>& field) {
    if (option.empty()) return;
    field.clear();
    for (const std::string& v : option) field.push_back(utf8ToText(v));
  };
  applyList(o.purge, r.purge);
  applyList(o.headers, r.headers);
  return r;
}

}  // namespace ravelkin::cli
