// The addresses the onboarding screens link to; they open in the user's browser.

export const MAKER_SITE = "https://quenth.works";
export const PRIVACY_POLICY_URL = `${MAKER_SITE}/privacy/`;
export const TERMS_URL = `${MAKER_SITE}/terms/`;
export const GOOGLE_USER_DATA_POLICY_URL = "https://developers.google.com/terms/api-services-user-data-policy";
export const ANTHROPIC_KEYS_URL = "https://console.anthropic.com/settings/keys";
export const BEDROCK_KEYS_URL = "https://docs.aws.amazon.com/bedrock/latest/userguide/api-keys.html";
