// The text of the dialog that asks before a context change stops terminals.

export const TRANSITION_TITLES_SHOWN = 8;

export function transitionMessage(titles: string[], actionText: string): string {
  const count = titles.length;
  const sessions = `${count} active or recovery-needed terminal session${count === 1 ? "" : "s"}`;
  const lines = titles.slice(0, TRANSITION_TITLES_SHOWN).map((title) => `• ${title}`);
  if (count > TRANSITION_TITLES_SHOWN) lines.push(`• and ${count - TRANSITION_TITLES_SHOWN} more`);
  return (
    `${sessions} must be settled before Corvanta can ${actionText}. ` +
    "Running sessions will stop and remain ready to reopen. An uncertain recovery record will safely block the change." +
    `\n\n${lines.join("\n")}`
  );
}
