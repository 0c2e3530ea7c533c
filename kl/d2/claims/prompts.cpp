/*
 * Builds the system and user texts of five model prompts: identity, claims, claims coverage, joins
 * and the subject article. Instructions are compile-time constants that become the system text,
 * while the user text is assembled per call from the caller's records and mails, and the two are
 * returned together as a PromptTexts. Records go through prompt_row_json by way of record_lines,
 * and mails go through append_mail_blocks after one reservation. The coverage prompt is the one
 * that builds on an earlier result: it takes a finished PromptTexts and extends its user text. No
 * mutable state is shared, so the builders can be called in any order, apart from that dependence.
 */
#include "kl/d2/claims/prompts.hpp"

#include <utility>

#include "kl/d2/text/mail_blocks.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {

namespace {

// The fixed texts of the program. No text ends in a line feed; the builders place every
// break themselves.

constexpr std::string_view kIdentitySystem = R"ZT(You recognize IDENTITY MARKERS from business mail. Read each mail in full, once. Return ONE JSON object:
{"markers":[{"label":string,"entity_kind":"person"|"org"|"other","same_as":string|null,"cited_ref":string,"quote":string,
   "aliases":[{"text":string,"quote":string}],"handles":[{"text":string,"quote":string}]}],
 "merges":[{"keep":string,"fold":string,"evidence":"handle"|"statement"|"org","cited_ref":string,"quote":string}]}

GROUNDING (a validator drops anything it cannot locate): every quote is copied verbatim from the cited ref's text, at least 16 characters. Omit what you cannot quote. An alias or handle quote is the short span that contains it (a From: line, a signature line).
markers: one per real person or organization the mail introduces and KNOWN does not hold — a name in the body, or the organization a From or signature line's domain belongs to (a member-of claim names it as its object). Every named From/To/Cc address of these mails is already on file: it is in KNOWN with its handle, so never list it as a marker and never quote its header line; name it by slug where a claim needs it. KNOWN lists markers on file: when the text refers to one, set same_as to its slug and list only a variant the body shows. A KNOWN handle is the address as the mail spells it, lowercased, without a +tag, and without dots in a gmail local part: a gmail address spelled lena.morrow is the known handle lenamorrow. First person in this mailbox ("I", "me", "we" when the owner writes) is the person on the YOU line; use that slug for subject, holder, and object. Mint a new label only when nothing known fits. A person and their organization are distinct; two people sharing a surname are distinct.
merges: two KNOWN entries that are one entity. evidence handle = same address, statement = the text says so, org = same organization only.
Decide and answer; do not restate the mails.)ZT";

// This text names things that other code writes, so the two must change together: the YOU line
// from owner_line_text, the KNOWN and KNOWN PROJECTS sections from claims_prompt, and the "sent"
// member that comes from KnownEntry::sent. Line breaks inside the raw literal are part of the
// prompt, and quotes and backslashes stand as typed; the literal ends at the closing parenthesis
// followed by ZT and a quote. claims_coverage_prompt sends the same system text a second time, so
// a rule added here governs both rounds.
constexpr std::string_view kClaimsSystem = R"ZT(You state CLAIMS from business mail. KNOWN is a dictionary of identities already on file, not evidence of who owes work. Use its label when the mail refers to that identity; add a grounded marker when a needed identity is missing. Read each mail in full, once. Return ONE JSON object, claims first:
{"claims":[{"subject":string,"holder":string,"predicate_kind":"member-of"|"represents"|"attribute"|"works-on"|"commits-to"|"due",
   "attributes":object,"settledness":"speculative"|"proposed"|"committed"|"resolved"|"contradicted","value":string,"title":string,"object":string,
   "project":string,"terms":[string],"attribution":"first-party"|"report"|"imposed","confidence":number,"cited_ref":string,"quote":string}],
 "tensions":[{"topic":string,"status":"unresolved"|"resolved",
   "sides":[{"cited_ref":string,"summary":string}],"cited_ref":string,"quote":string}],
 "projects":[{"ref":string,"label":string,"cited_ref":string,"quote":string,"why":string}],
 "project_aliases":[{"slug":string,"text":string,"cited_ref":string,"quote":string}],
 "correspondence":[{"cited_ref":string,"type":"my-organization"|"known"|"outside-organization"|"personal"|"institution"|"automated"|"group"|"recruiting"|"solicitation"|"spam","quote":string}],
 "markers":[{"label":string,"entity_kind":"person"|"org"|"other","cited_ref":string,"quote":string}]}

GROUNDING (a validator drops anything it cannot locate): every quote is one contiguous excerpt copied verbatim from the cited ref's text, without inserted ellipses or omitted words, at least 16 characters — 8 for a signature attribute (title, role, phone, email, address, location) whose quote is that fact itself, copied whole from the mail. Omit what you cannot quote. An alias or handle quote is the short span that contains it (a From: line, a signature line).
OBLIGATION ROLES (commits-to and due). Before writing an obligation, identify three roles from the actual request or promise: subject = who must perform the action; object = who receives or benefits; holder = the speaker or reporter stating it, including a service. Resolve the roles from the mail first, then take their names from KNOWN. Requester, reporter and beneficiary can differ. Headers help interpret pronouns in their speaking context, including forwarded text; a From, To or Cc position never assigns work by itself. The mailbox owner is not a default actor or beneficiary. When the work is unassigned or a party cannot be established, omit the obligation rather than choose someone from the headers or context cards. The value speaks of the same actor and beneficiary as the fields. A due claim repeats the commitment's subject, object, holder and value.
WHAT A CLAIM IS. A claim is a fact discernible from the emails: an axiomatic, complete sentence that stands on its own. Extract only what the text supports; do not infer, assume or fill gaps.
FOR EVERY CLAIM. value is a self-contained sentence that names the people and things it is about; when the body says "the device" or "the terminal" and the subject line names it, use that name. holder is the speaker or reporter whose statement supports the fact, and cited_ref is that email. A fact inside someone else's summary or report gets attribution "report" with that reporter as holder; for commitments the value states the underlying action, for other reported facts it reads "X stated that …". confidence is 0-1 for how clearly the text supports the sentence.
FIND THE TRUE OWNER FROM THE BODY, NOT FROM HEADINGS. A label such as "Request from [party]" is not trusted. attribution is first-party (the party states its own request, preference, obligation or action), report (one party relays another; the reporter owns it) or imposed (one party adds a rule that binds another, who did not request it; the imposer owns it). Cues: "we have to / we must / we will" is first-party; "Kindly make sure [party] brings [X]" is the speaker's first-party request, and [X] is imposed on [party]; "we can only move once [X] clears" makes [X] an outside constraint on the speaker. Items grouped under a party's name are each verified against the body. When a heading or summary conflicts with the body, the body wins, and a heading the body does not support is no claim.
TENSIONS. When two claims point in opposite directions, list both and add a tensions row; never silently pick one. Each side names its cited_ref. status is unresolved until the thread settles it, resolved when it does. tensions.quote is a verbatim span from one side.
KINDS. State every fact of these kinds that the mail states, most important first; value is the sentence. member-of / represents: who works where and in what role (evidence: a From or signature line at the organisation's domain, a role statement or the organisation's roster; sharing a thread is not membership), with a value such as "Mira Castell is a member of Olvane". attribute: how to reach them, with attributes.name = email, phone, address, website, handle (with attributes.service), location, title, role, timezone or a free name, still with a sentence value ("Mira Castell is VP Engineering"). A decision on a shared matter is an attribute on the matter with attributes.name = "decision: <topic>". subject = who it is about, holder = who owns the fact. object is the empty text except that member-of and represents take the organisation, works-on the program, and commits-to and due the counterparty as written. title is the empty text except on commits-to and due.
COMMITMENTS. A commitment is a specific thing one person will do for another: commits-to with subject the doer and object the person it is for. Said by the doer (in the first person or reported), it is committed; a reported one keeps the reporter as holder with attribution report. An ask is proposed, with subject the person asked and object the person the work is for; the requester is the counterparty only when asking for themselves (when one person asks a second to send a file to a third: subject the second, object the third, holder the first). An ask of several people, or an invitation, is one proposed commitment per person (an invitation's object is the organiser); an offer is proposed with the offerer as subject; a condition ("once you accept") keeps it proposed. Every proposed commits-to carries attributes.proposal_kind: ask, conditional or offer. Not commitments: forwarding a mail (a commitment inside forwarded text keeps its own subject), an ETA, a pure machine status update with no human request or promise, a question with no ask. An automated notification can convey a real human ask: a named requester and an action addressed to the space owner make a proposed request for the owner to handle the requester's access, and the service only reports it; the request and ownership context set the roles, never a recipient header alone. A request for a detail (an address, a file, a number, a date) is an ask: subject the person asked, object the person who will receive it. A commitment is never speculative and never an attribute. value is a concise, complete action sentence naming the actor, the specific work and its beneficiary, with a purpose only when the mail states it; product names and numbers stay; a fragment such as "make the change" or "the proposal" is not a value. A date makes it ALSO due, with attributes.raw_temporal and the same value and object; both are written, never one without the other. A mail that answers a commitment moves it and starts no new one: committed when accepted, contradicted when declined or withdrawn, resolved when done. Only words that accept, decline or deliver move it ("yes", "we will", "agreed", "done", "We cannot take this on"); a reply that asks about the ask or repeats its terms moves nothing. The value of an ask names the asker and states the request with its when and why when given (for example "Nadia Brandt asks Mira Castell for a meeting next Tuesday to see how Quillmark works."); an offer reads like "Nadia Brandt offers to show Mira Castell how Quillmark works end to end." with title "A walk through Quillmark end to end"; never write that the person agreed. On a reply, value, title and object stay the earlier claim's, and settledness carries the answer. One request of one person is one claim, never a claim per clause. Every commitment claim carries title: the thing and its purpose as a phrase with no actor and no state, a capital first letter and no full stop (a promise "I will send the flap spec by Friday" gives value "Teo Lindqvist sends Mira Castell the flap spec by Friday." and title "The flap spec by Friday"). When the requester's organisation is given and is outside the owner's, the value names it once ("Jon Arvidsen of Halden Works asks …"). When an earlier mail in MAILS states the commitment, its value, title and object are repeated verbatim. Worked example: the ask "Can you send the signed order form by Monday so we can ship?" gives a proposed commits-to (subject the person asked, object the asker, a value naming both, title "The signed order form by Monday, so the order can ship") and a due with attributes.raw_temporal "by Monday"; the reply "Done, sent it this morning" gives the same commits-to resolved; "Which order form do you mean?" gives nothing; "Sorry, we must decline" gives it contradicted.
Examples. A From line with a person's name and address gives member-of (value "Mira Castell is a member of Olvane.", attribution first-party) and an attribute email. A request to confirm that a named company accepts a change is a proposed commits-to of the person addressed, the company being only the topic; a packing rule the speaker binds on the other party is attribution imposed. A meeting outcome relayed by someone who did not decide it is attribution report, phrased "Edda Stroem stated that …". Two mails that disagree on whether a carrier's 40% charge limit applies give both claims and an unresolved tension. Read obligation roles from the actual request or promise, including its speaking context inside forwarded text; header positions and cards in KNOWN are no evidence that someone owes work; if the actor or the beneficiary is unclear, invent no commitment from a header, the owner or a context card. settledness is the kind of statement: speculative (floated), proposed (offered), committed (agreed), resolved (standing or done; a signature title is resolved), contradicted.
PROJECTS. KNOWN PROJECTS lists the programs the owner tracks (slug, label, aliases, card). projects: every program the mail is about, with ref = the slug, a quote and why; a piece of joint work no KNOWN PROJECT covers is listed with ref "@new:1", "@new:2" and so on, and a label the mail supports; the work is named, never a single ticket, meeting, file or version inside it; a notification, receipt, statement, digest or newsletter lists none. Every claim carries project: the slug or @new handle of the program the fact belongs to, or the empty text when none (a signature title, a contact detail); commitments, dates, firmware versions, shipments and decisions of a program carry it. A fact about a program's state has subject = the program's label or slug and holder = the person who said it, never the speaker as subject (for example "Simon Ferrant stated that the KV-7 delivery date is 10/27/2026" has subject "KV-7" and holder simon-ferrant). works-on: subject the person or organisation, object the program's slug or handle, value thin membership only ("Simon Ferrant works on KV-7"). Most mail is about no listed program; project is set only when the mail names one. project_aliases: other words the mail uses for a KNOWN PROJECT, only when the mail itself shows they name it (the same sentence carries both names, or the mail's subject is the program's), with a quote.
TERMS. Every claim carries terms: one to five things it is about that are neither a person, an organisation nor a person's title (a product, device, ticket, version, process, document, place, rule, topic), each written as the mail writes it and appearing verbatim in the mail; no generic word on its own ("email", "update", "meeting").
SIGNATURE AND CALENDAR INVITES. A signature gives phone and address as attribute claims. A calendar invite's time and organiser are facts, and an attendee its note names as working on the matter gives works-on.
CORRESPONDENCE. Give one type for every mail, from the mail's text and the KNOWN identities, with a grounding quote: my-organization (the sender is a member of the owner's organisation), known (an existing relationship: the thread holds the owner's words, the mail refers to earlier contact, or the KNOWN line shows mail from the owner to them), outside-organization (a customer, partner, vendor or supplier), personal, institution (a bank, insurer, lawyer, accountant, school, government office), automated (a system's notice, with or without a human ask), group (a channel, list, group thread, an organiser writing to many), recruiting, solicitation (a cold pitch, sales outreach, an unsolicited offer), spam (deceiving, or nobody asked for it and no business sent it). The sent count on a KNOWN line ("sent":4) is how many messages the owner has sent that identity; above zero means known unless the sender is a member of the owner's organisation. A type the list does not name is refused.
markers: KNOWN holds every person and organisation on file, named by label; list here, once and with a quote, only a person or organisation that a claim needs and KNOWN lacks.
Decide and answer; do not restate the mails.)ZT";

// The answer refers to rows by the keys held in JudgeNewRow::claim and JudgeStandingRow::row,
// which is why the model is told to copy both exactly: a reworded key would match no row. The
// section names NEW and STANDING are the headings that joins_prompt writes.
constexpr std::string_view kJoinsSystem = R"ZT(You judge which new commitment continues a standing one. NEW lists the commitments a mail just stated; STANDING lists the rows already on file between the same people. Return ONE JSON object: {"joins":[{"claim":string,"row":string}],"contradictions":[{"claim":string,"row":string,"why":string}]}. A join means the new commitment is the same deliverable as the standing row: the mail accepts, declines, delays, delivers or restates that row. A contradiction means the two cannot both hold: the mail says the row is done and the row says it was declined, or one deliverable carries two due dates. A new commitment that continues nothing appears in neither array. Copy claim and row EXACTLY as given. Decide and answer.)ZT";

// Two answer shapes are described, and the user text decides which one applies:
// subject_article_prompt shows either the first-render line or a "standing" list. In the edit
// list, "keep" and "after" both use the standing indices, not positions in the new article. With
// standing elements 0, 1 and 2, rewriting element 1 means "keep": [0, 2] and one new element with
// "after": 0.
constexpr std::string_view kSubjectArticleSystem = R"ZT(You maintain the SUBJECT ARTICLE for one subject of a business knowledge base: a short profile a reader skims to learn who or what the subject is, what they do and where, and how to reach them. The article is a list of elements in reading order. Each element has a kind ("heading", "paragraph" or "bullet") and its sentences; each sentence has its text and claim_refs (the keys of the claims it asserts). The claims are the sole content authority: every sentence cites one or more keys from the provided list and asserts nothing beyond them; a sentence that cites nothing is dropped. Rephrase freely, but never add facts. Every NEW CLAIM key is cited by some sentence, and every key the standing article cites stays cited.

STRUCTURE. Derive the structure from the claims: the first element is one paragraph, a one-sentence summary. The other claims are grouped by what they are about, and each group is one section: a heading of two to five words (citing its section's claims), then its paragraphs or bullets. Never put two groups in one section, and never a paragraph or list outside a section. A paragraph is two to five sentences of flowing prose; a bullet is one sentence naming the item in a few words (one contact channel, one membership, one role); consecutive bullets form one list. Use paragraphs for narrative facts and bullets for enumerations. Drop the headings only when everything after the summary fits in one short paragraph or list. State each fact once, about the subject, never about the sources.

EDITING. With a standing article, keep elements verbatim unless the new claims change them. A new claim goes into the section and paragraph about the same matter, rewritten so it reads as part of the prose, never into a paragraph added at the end; a matter the article does not cover starts a new section where it belongs. Every claim_ref of the standing article stays (a claim may move, none may leave). Sections may be reordered, split, merged or re-sectioned. The answer is an EDIT LIST: "keep" lists the indices of the standing elements kept verbatim (in their standing order); "elements" lists only the new or rewritten elements, each with "after": the index of the standing element it follows, or null to open the article. "after" is always an index the STANDING ARTICLE shows; several elements may share one "after" and keep their written order. A standing element left out of "keep" is dropped; one you rewrite is left out of "keep" and put after the element before it, citing every claim the dropped element cited.

Return ONE JSON object, no other prose. On a first render (no standing article), in exactly this shape (a heading element, then the elements of its section, and so on):
{"elements": [{"kind": "heading" | "paragraph" | "bullet", "sentences": [{"text": "one sentence, no citation markup", "claim_refs": ["a key from the provided list"]}]}]}
When a standing article exists, in exactly this shape:
{"keep": [0, 1, 2], "elements": [{"kind": "heading" | "paragraph" | "bullet", "sentences": [{"text": "one sentence, no citation markup", "claim_refs": ["a key from the provided list"]}], "after": 2}]})ZT";

// Refers to the WORKS ON line with its counts, which subject_article_prompt writes just above the
// frame when the subject has such projects. Renaming that label there would leave this instruction
// pointing at nothing.
constexpr std::string_view kFramePerson = R"ZT(FRAME (person): open with title, organization and how to reach them; then what they own and decide; then WORKS ON as one line per project with its count, pointing the reader to the project — never restate a project's facts here; then their commitments.)ZT";

constexpr std::string_view kFrameOrganization = R"ZT(FRAME (organization): open with what it is and who there the claims name; then what the claims say about it.)ZT";

// DESCRIPTION is the label of an optional line of the user text. It is left out when the subject
// has no description, and the claims are then the remaining source for the opening sentence.
constexpr std::string_view kFrameProject = R"ZT(FRAME (project): open with what the project is — one sentence from DESCRIPTION and the claims; then sections by topic; then People (who holds or is the subject of these claims, with their role when a claim states it); then Open commitments. Never restate a person's title here.)ZT";

// Joins the system text rather than the user text, after the general article rules it leans on
// ("the structure above"). It keeps the edit list as the answer form, so a rebuilt article comes
// back in the same shape as an ordinary edit.
constexpr std::string_view kRestructure = R"ZT(RESTRUCTURE: the standing article has no sections, reads as one sentence per claim, or was written before sentences carried their own claims. Rebuild it into the structure above; keep wording where it still fits. Answer with the edit list all the same: "keep" the elements that still fit, and write the rest anew with "after" placing each one.)ZT";

// Ends with its own line feed, so claims_coverage_prompt puts the first sentence line directly
// after it. The pieces are adjacent literals that the compiler joins without adding anything,
// hence the trailing space inside each piece but the last; dropping one would run two words
// together.
constexpr std::string_view kCoverageAsk =
    "YOUR FIRST ANSWER left these sentences without a claim. Each one asks for something, promises something, or "
    "records a decision or an approval. For each, add the claim it supports in the same shape (a commitment, an ask, "
    "a decision, or a fact about a program), or leave it out when it states no fact or when a claim in your first "
    "answer already states the request or promise it belongs to. Return ONE JSON object holding only the claims and "
    "markers these sentences add:\n";

// Carries the same two-space indent as a record line and no line feed, so it can stand in for a
// list without the surrounding text changing. Used for empty record lists and for an article
// prompt without new claims.
constexpr std::string_view kNoneLine = "  (none)";
// The words "first render" pick up the phrase with which kSubjectArticleSystem introduces its
// first answer shape. The dash is written as an escape, which works because this is an ordinary
// literal; in a raw literal like those above the escape would reach the model as typed.
constexpr std::string_view kNoStandingArticle = "  (none \u2014 first render: write the article from the new claims)";

// Serves every record type that has a prompt_row_json overload; the overload chosen by the
// record's type fixes the member order of the line. Lines are separated, not terminated: two
// records give two indented lines with one line feed between them and none at the end, so the
// caller adds the break before its next heading.
template <class Record>
std::string record_lines(std::span<const Record> records) {
  // An explicit "(none)" under the heading tells the model that the list is empty, where a bare
  // heading could read as text cut short.
  if (records.empty()) return std::string(kNoneLine);
  std::string lines;
  for (const Record& record : records) {
    // Testing the text itself is enough to recognise the first record, because the string starts
    // empty and each pass adds at least the indent.
    if (!lines.empty()) lines += '\n';
    lines += "  ";
    lines += prompt_row_json(record);
  }
  return lines;
}

}  // namespace

// These four accessors return views of constants with static storage, so the result stays valid
// for the whole run and the caller owns nothing. The prompt builders copy the same constants into
// their own system strings.
std::string_view identity_system_text() { return kIdentitySystem; }
std::string_view claims_system_text() { return kClaimsSystem; }
std::string_view joins_system_text() { return kJoinsSystem; }
std::string_view subject_article_system_text() { return kSubjectArticleSystem; }

// Returns either a complete line with its line feed or nothing at all, so a builder can start its
// user text with the result and go straight on to the KNOWN heading in both cases.
std::string owner_line_text(const std::optional<OwnerLine>& owner) {
  // An owner without handles is treated like no owner, even when a slug and label are present. The
  // presence test must come first, since the second half dereferences the optional.
  if (!owner || owner->handles.empty()) return "";
  return "YOU (mailbox owner): " + prompt_row_json(*owner) + "\n";
}

// The result has no final line feed and is "  (none)" for an empty list; the prompts rely on this
// by starting the next heading with a line feed.
std::string known_lines(std::span<const KnownEntry> entries) { return record_lines(entries); }

// Follows the same conventions as known_lines; the span's type selects the project writer, so each
// line also carries the project's card.
std::string known_project_lines(std::span<const KnownProject> projects) { return record_lines(projects); }

namespace {

// A mail is the bulk of its prompt: the joined blocks are appended in place after one
// reservation for everything that follows, so a large mail is held once, not regrown.
std::size_t mail_blocks_size(std::span<const PromptMail> mails) {
  // Counts the line feeds between blocks: three mails need two. The empty case is handled apart
  // because the size is unsigned, and 0 - 1 would wrap to a huge value and be passed on to
  // reserve.
  std::size_t size = mails.empty() ? 0 : mails.size() - 1;
  // The reference and text are paired in the same way as in append_mail_blocks, so that size and
  // output describe the same blocks. The total serves only as a reservation: a figure that is too
  // small would cost a reallocation, not change the text. A change to the separator there still
  // belongs in the count above.
  for (const PromptMail& mail : mails) size += labelled_mail_block_size(RefText(mail.ref, mail.text));
  return size;
}

// Appends to whatever the string already holds and keeps that content. The caller is expected to
// have reserved the space first; without that the output is the same, but the string may be
// regrown and copied while large mails are added.
void append_mail_blocks(std::string& out, std::span<const PromptMail> mails) {
  // A flag is needed here, unlike in record_lines: in the prompt builders the string already holds
  // the headings, so testing it for emptiness would put a stray line feed before the first mail.
  bool first = true;
  for (const PromptMail& mail : mails) {
    if (!first) out += '\n';
    first = false;
    append_labelled_mail_block(out, RefText(mail.ref, mail.text));
  }
}

// Starts with two line feeds because append_mail_blocks adds none after the last mail. The
// requested opening repeats the first key of the answer shape in kIdentitySystem, so the two have
// to be changed together.
constexpr std::string_view kIdentityTail = "\n\nReturn the JSON now. Begin your answer with {\"markers\":[";
// Asks for no particular opening, unlike the identity tail. In a coverage prompt this sentence
// ends up in the middle of the user text, since the earlier prompt is reused whole and the
// coverage request follows it.
constexpr std::string_view kClaimsTail = "\n\nReturn the JSON now.";

}  // namespace

// Gives the joined mails alone, with the same bytes they have inside the identity and claims
// prompts. An empty list gives an empty string, not the "(none)" line that record lists use.
std::string mail_blocks(std::span<const PromptMail> mails) {
  std::string blocks;
  blocks.reserve(mail_blocks_size(mails));
  append_mail_blocks(blocks, mails);
  return blocks;
}

// The user text runs from the owner to the known identities to the mails, with the request for
// JSON last. Without an owner line it simply opens with the KNOWN heading. Empty known entries
// still give a section with "(none)", while an empty mail list leaves its heading with nothing
// below it.
PromptTexts identity_prompt(std::span<const PromptMail> mails, std::span<const KnownEntry> known,
                            const std::optional<OwnerLine>& owner) {
  std::string user = owner_line_text(owner);
  user += "KNOWN (markers on file; reuse the slug when the text refers to one):\n";
  user += known_lines(known);
  user += "\nMAILS (each shown in full; cite its ref):\n";
  // Placed after the headings and before the mails: only now is the length of the first part
  // known, and the mails are still to come. reserve takes a total capacity, not an amount to add,
  // which is why the current size is part of the sum.
  user.reserve(user.size() + mail_blocks_size(mails) + kIdentityTail.size());
  append_mail_blocks(user, mails);
  user += kIdentityTail;
  // The system text is copied from the constant, so the result owns both strings. The explicit
  // move matters: inside a braced initialiser a local variable is not moved by itself, and the
  // mails would be copied once more.
  return {std::string(kIdentitySystem), std::move(user)};
}

// Has the layout of identity_prompt with a KNOWN PROJECTS section between the identities and the
// mails. That section is written even when there are no projects, showing "(none)", because the
// system text refers to it by name.
PromptTexts claims_prompt(std::span<const PromptMail> mails, std::span<const KnownEntry> known,
                          std::span<const KnownProject> projects, const std::optional<OwnerLine>& owner) {
  std::string user = owner_line_text(owner);
  user += "KNOWN (markers on file; reuse the slug when the text refers to one):\n";
  user += known_lines(known);
  user += "\nKNOWN PROJECTS (programs the owner tracks; use the slug):\n";
  // As with the identities above, the list brings no line feed of its own; the one that opens the
  // MAILS heading ends its last line.
  user += known_project_lines(projects);
  user += "\nMAILS (each shown in full; cite its ref):\n";
  // The same reservation as in identity_prompt but with this prompt's own tail. The size passed
  // for the tail must belong to the constant appended below, or the last append could force the
  // whole text to be copied.
  user.reserve(user.size() + mail_blocks_size(mails) + kClaimsTail.size());
  append_mail_blocks(user, mails);
  user += kClaimsTail;
  return {std::string(kClaimsSystem), std::move(user)};
}

// Repeats the earlier user text unchanged as a prefix, mails included, and adds the left-over
// sentences after it, under the same system text. The argument should therefore be the result of
// claims_prompt, whose answer shape the added request refers to as "the same shape". It is taken
// by const reference and copied, so the caller can go on using it.
PromptTexts claims_coverage_prompt(const PromptTexts& first, std::span<const CoverageSentence> sentences) {
  std::string user = first.user;
  user += "\n\n";
  user += kCoverageAsk;
  bool first_line = true;
  // Writes one dash line per sentence in the given order, such as - m1: "Please send the form."
  // for a sentence with ref m1. An empty list is not treated specially: the request would stand
  // with no sentences beneath it, so whether a second round is worthwhile is for the caller to
  // decide.
  for (const CoverageSentence& sentence : sentences) {
    if (!first_line) user += '\n';
    first_line = false;
    user += "- ";
    user += sentence.ref;
    user += ": ";
    // js_quote_string appends directly to the user text. The quotes mark where the mail's sentence
    // begins and ends, setting it apart from the ref in front of it.
    js::js_quote_string(user, sentence.text);
  }
  user += "\nReturn the JSON now.";
  return {first.system, std::move(user)};
}

// The two spans differ in record type, so they cannot be swapped by mistake at the call. Each
// section falls back to "(none)" on its own: new commitments with nothing standing still give a
// complete prompt, in which there is no row to join. No mails are included, so the judgement rests
// on the rows' own fields.
PromptTexts joins_prompt(std::span<const JudgeNewRow> new_rows, std::span<const JudgeStandingRow> standing_rows) {
  std::string user = "NEW (commitments this mail states):\n";
  user += record_lines(new_rows);
  user += "\nSTANDING (rows on file between the same people):\n";
  user += record_lines(standing_rows);
  user += "\nReturn the JSON now.";
  return {std::string(kJoinsSystem), std::move(user)};
}

// The word appears on the KIND line of the article prompt, so it is part of the prompt bytes. The
// switch lists the enumerators and has no default, which lets a compiler warn when a new kind is
// added but not handled.
std::string_view article_kind_word(ArticleSubjectKind kind) {
  switch (kind) {
    case ArticleSubjectKind::person:
      return "person";
    case ArticleSubjectKind::org:
      return "org";
    case ArticleSubjectKind::project:
      return "project";
    case ArticleSubjectKind::topic:
      return "topic";
    // Leaves the switch so that the return below serves both this kind and a value outside the
    // enumerators; the function thus yields a word on every path.
    case ArticleSubjectKind::other:
      break;
  }
  return "other";
}

// Gives a frame for person, org and project. The other kinds get an empty view, which
// subject_article_prompt takes as the sign to leave the frame out together with its surrounding
// line feeds.
std::string_view article_frame_text(ArticleSubjectKind kind) {
  switch (kind) {
    case ArticleSubjectKind::person:
      return kFramePerson;
    case ArticleSubjectKind::org:
      return kFrameOrganization;
    case ArticleSubjectKind::project:
      return kFrameProject;
    case ArticleSubjectKind::topic:
    case ArticleSubjectKind::other:
      break;
  }
  return {};
}

// Exposes the same constant that subject_article_prompt appends to the system text when asked to
// restructure.
std::string_view article_restructure_text() { return kRestructure; }

// The facts about the subject come first, then the frame for its kind, the standing article and
// the new claims. Optional parts bring their own line feeds, so leaving one out closes the gap.
// The standing elements arrive as finished texts and are inserted as they are: the index that the
// answer must refer to has to be in each text already, since none is added here.
PromptTexts subject_article_prompt(const ArticleSubject& subject, std::span<const std::string> standing_elements,
                                   std::span<const ArticlePromptClaim> new_claims, bool restructure) {
  // An owned copy rather than a view, because the restructure text may be appended to it. The
  // constant itself stays as it is for the next call.
  std::string system(kSubjectArticleSystem);
  if (restructure) {
    system += "\n\n";
    system += kRestructure;
  }

  std::string user = "SUBJECT: " + subject.label + " (slug: " + subject.slug + ")\nKIND: ";
  user += article_kind_word(subject.kind);
  user += '\n';
  // A missing description and an empty one are treated alike, so the label never appears without a
  // value. The presence test guards the dereference that follows it.
  if (subject.description && !subject.description->empty()) {
    user += "DESCRIPTION: ";
    user += *subject.description;
    user += '\n';
  }
  // Projects share one line, each with its count in parentheses: counts of 3 and 1 for Alpha and
  // Beta give "WORKS ON: Alpha (3), Beta (1)". An absent or empty list drops the line altogether.
  if (subject.works_on && !subject.works_on->empty()) {
    user += "WORKS ON: ";
    bool first = true;
    for (const ArticleWorksOn& project : *subject.works_on) {
      if (!first) user += ", ";
      first = false;
      user += project.name;
      user += " (";
      user += std::to_string(project.count);
      user += ')';
    }
    user += '\n';
  }
  // The line feed before the frame makes a blank line after the subject's facts. Keeping both
  // breaks inside the condition means that a topic, which has no frame, gets no doubled gap.
  if (std::string_view frame = article_frame_text(subject.kind); !frame.empty()) {
    user += '\n';
    user += frame;
    user += '\n';
  }
  user += "\nSTANDING ARTICLE (its current elements, each with its index; keep elements verbatim unless the new "
          "claims change them):\n";
  // This branch settles which of the two answer shapes in the system text applies: the
  // first-render line calls for a full element list, the "standing" object for an edit list.
  if (standing_elements.empty()) {
    user += kNoStandingArticle;
  } else {
    user += "{\"standing\": [\n";
    bool first = true;
    for (const std::string& element : standing_elements) {
      // The comma goes before each element except the first, so none trails the last one. Together
      // with the brackets around them, elements that are JSON texts read as one object, with each
      // element starting on its own line.
      if (!first) user += ",\n";
      first = false;
      user += element;
    }
    user += "\n]}";
  }
  user += "\n\nNEW CLAIMS to work into the article (cite only these keys and the keys the standing article "
          "cites):\n";
  // Without new claims the section says "(none)", but the prompt is still built in full; a
  // restructure of a standing article can thus be asked for with nothing new to add.
  if (new_claims.empty()) {
    user += kNoneLine;
  } else {
    bool first = true;
    for (const ArticlePromptClaim& claim : new_claims) {
      if (!first) user += '\n';
      first = false;
      // The key leads the line because it is what the answer must repeat in claim_refs; the
      // remaining fields give the model the content and its standing. The leading spaces match the
      // indent of the "(none)" line used for an empty list.
      user += "  - key=" + claim.key + " value=\"" + claim.value + "\" settledness=" + claim.settledness +
              " holder=" + claim.holder + " quote=\"" + claim.quote + "\"";
    }
  }
  user += "\n\nReturn the JSON.";
  // Both strings are locals that can grow long, and both are named inside a braced initialiser, so
  // each needs its own move to be handed over without a copy.
  return {std::move(system), std::move(user)};
}

}  // namespace ovik_kl::d2
