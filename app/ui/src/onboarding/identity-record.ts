// The identity step's record as it is saved: every form control by its name, with the
// working hours joined and "what I own and decide" made a list of lines.

export interface IdentityForm {
  user_name: string;
  user_role: string;
  user_org: string;
  owns_and_decides: string;
  work_start: string;
  work_end: string;
}

export interface IdentityRecord extends Omit<IdentityForm, "owns_and_decides"> {
  owns_and_decides: string[];
  working_hours?: string;
}

export function normaliseIdentity(form: Readonly<IdentityForm>): IdentityRecord {
  const record: IdentityRecord = {
    ...form,
    owns_and_decides: form.owns_and_decides
      .split(/\r?\n|\r/)
      .map((line) => line.trim())
      .filter((line) => line !== ""),
  };
  if (form.work_start !== "" && form.work_end !== "") record.working_hours = `${form.work_start}–${form.work_end}`;
  return record;
}
