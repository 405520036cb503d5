import { test } from "node:test";
import assert from "node:assert/strict";
import { renderMarkdown } from "../../../ui/markdown.js";

test("markdown blocks and inline rules", () => {
  const cases = [
    ["headings of each level, seven is a paragraph", "# One\n###### Six\n####### Seven\n#NoSpace", "<h1>One</h1><h6>Six</h6><p>####### Seven</p><p>#NoSpace</p>"],
    ["lines stay paragraphs of their own; blank lines write nothing", "first\nsecond\r\n\n   \nthird", "<p>first</p><p>second</p><p>third</p>"],
    ["lists around a paragraph", "- a\n* b\ntext\n  + c", "<ul><li>a</li><li>b</li></ul><p>text</p><ul><li>c</li></ul>"],
    ["a marker without text is no item", "-\n- \n**x**", "<p>-</p><p>- </p><p><strong>x</strong></p>"],
    ["fence with a language tag leaves no trace", "```js\nlet a = 1;\n```\nafter", "<pre><code>let a = 1;\n</code></pre><p>after</p>"],
    ["an unclosed fence still ends its block", "```\n# not a heading\n- nor an item", "<pre><code># not a heading\n- nor an item\n</code></pre>"],
    ["a fence closes an open list first", "- a\n```\nx\n```", "<ul><li>a</li></ul><pre><code>x\n</code></pre>"],
    ["code, strong, emphasis", "`c` **s** *e* x**y", "<p><code>c</code> <strong>s</strong> <em>e</em> x**y</p>"],
    ["emphasis at the start of a line", "*start* here", "<p><em>start</em> here</p>"],
    ["asterisks inside code still become emphasis", "`a*b*c`", "<p><code>a<em>b</em>c</code></p>"],
    ["https and http links open in a new window", "[site](https://example.org/a?b=1&c=2) [old](http://x.invalid)",
      '<p><a href="https://example.org/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">site</a> <a href="http://x.invalid" target="_blank" rel="noopener noreferrer">old</a></p>'],
    ["javascript: stays text", "[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"],
    ["upper-case HTTP: stays text", "[x](HTTP://example.org)", "<p>[x](HTTP://example.org)</p>"],
    ["other schemes and relative targets stay text", "[f](file:///etc/passwd) [r](notes.md) [d](data:text/html,x)",
      "<p>[f](file:///etc/passwd) [r](notes.md) [d](data:text/html,x)</p>"],
    ["markup in the source is shown as text", "<script>alert('x')</script>\n# <b>t</b>",
      "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p><h1>&lt;b&gt;t&lt;/b&gt;</h1>"],
    ["a quote cannot leave the link's address", '[x](https://e.example/" onmouseover="alert(1))',
      '<p><a href="https://e.example/&quot; onmouseover=&quot;alert(1" target="_blank" rel="noopener noreferrer">x</a>)</p>'],
    ["markup inside a code block is text too", "```\n<img src=x onerror=alert(1)>\n```", "<pre><code>&lt;img src=x onerror=alert(1)&gt;\n</code></pre>"],
    ["empty source", "", ""],
  ];
  for (const [name, source, html] of cases) assert.equal(renderMarkdown(source), html, name);
});
