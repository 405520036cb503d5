// A small Markdown renderer for previews. The whole source is escaped
// before any rule runs, so nothing in it can become markup but what the
// rules below write; links are made only for http: and https: targets.
import { esc } from "./toolkit.js";

const FENCE = /^```/;
const LIST_ITEM = /^ *[-*+] +(\S.*)$/;
const HEADING = /^(#{1,6}) +(.*)$/;

// The inline rules, in the order they run over one line's (escaped) text.
// They run one after another, so a later rule also sees what an earlier one
// wrote (asterisks inside a code span still become emphasis).
function inline(text) {
  return text
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
    .replace(/(^|[^*])\*([^*]+)\*/g, "$1<em>$2</em>")
    .replace(/\[([^\]]+)\]\((https?:[^)]*)\)/g, '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>');
}

export function renderMarkdown(source) {
  const out = [];
  let inCode = false;
  let inList = false;
  const closeList = () => {
    if (inList) out.push("</ul>");
    inList = false;
  };
  for (const line of esc(source).split(/\r?\n/)) {
    if (FENCE.test(line)) {
      if (inCode) {
        out.push("</code></pre>");
      } else {
        // A code block never opens inside a list.
        closeList();
        out.push("<pre><code>");
      }
      inCode = !inCode;
      continue;
    }
    if (inCode) {
      out.push(`${line}\n`);
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      if (!inList) out.push("<ul>");
      inList = true;
      out.push(`<li>${inline(item[1])}</li>`);
      continue;
    }
    closeList();
    const heading = HEADING.exec(line);
    if (heading) {
      const level = heading[1].length;
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
    } else if (line.trim() !== "") {
      out.push(`<p>${inline(line)}</p>`);
    }
  }
  closeList();
  if (inCode) out.push("</code></pre>");
  return out.join("");
}
