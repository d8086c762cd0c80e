/**
 * Text lengths in the interface count UTF-16 code units, as the page's strings do. A cut that would end
 * between the two halves of a surrogate pair (an emoji, a rare CJK character) ends before the pair
 * instead: half a pair is no text, and the shell's JSON reader refuses it.
 */
export function cutText(text: string, maxUnits: number): string {
  const limit = Math.max(0, Math.floor(maxUnits));
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  const next = text.charCodeAt(limit);
  const splitsPair = limit > 0 && last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
  return text.slice(0, splitsPair ? limit - 1 : limit);
}

/**
 * Whether a message is in the program's own words. Every text the interface shows is Chinese; a
 * script exception, a system library's text or a hosted service's own error text is not, and is
 * not shown as it stands.
 */
export const isOwnWording = (text: string) => /\p{Script=Han}/u.test(text);
