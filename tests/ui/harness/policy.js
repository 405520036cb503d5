// The content security policy as the shell serves it: one line from
// desktop/shell/content_security_policy.txt, with {usage-origin} replaced
// by the usage URL's origin, or removed when no usage URL is set.
import { readFileSync } from "node:fs";

export function policyFor(policyFile, usageUrl) {
  const text = readFileSync(policyFile, "utf8").trim();
  if (usageUrl) return text.replaceAll("{usage-origin}", new URL(usageUrl).origin);
  return text.replaceAll(" {usage-origin}", "").replaceAll("{usage-origin}", "");
}
