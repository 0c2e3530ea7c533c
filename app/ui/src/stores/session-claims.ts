// The signed-in person's claims for a component: read once from the shared claims
// client when the component mounts; none when they cannot be read.

import { onMounted, ref, type Ref } from "vue";
import { claimsClient, type Claims } from "../session/claims";

export function sessionClaims(): Ref<Claims | null> {
  const claims = ref<Claims | null>(null) as Ref<Claims | null>;
  onMounted(async () => {
    try {
      claims.value = (await claimsClient()).claims();
    } catch {
      claims.value = null;
    }
  });
  return claims;
}
